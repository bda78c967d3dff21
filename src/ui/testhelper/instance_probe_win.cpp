// A second launch for the Windows single-instance test: exits 0 when another
// copy holds the lock (after bringing its window forward, as the client
// does), 3 when it got the lock itself, 2 otherwise.
//   ui_instance_probe <mutex name> <window title>
#include "ui/instance_lock.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  velquora::ui::InstanceOptions opts;
  opts.name = argv[1];
  opts.title = argv[2];
  auto lock = velquora::ui::AcquireInstanceLock(opts);
  if (lock) return 3;
  return velquora::base::Is(lock.error(), velquora::ui::ErrAlreadyRunning()) ? 0 : 2;
}
