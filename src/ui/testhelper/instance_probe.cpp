// A second launch for the single-instance tests: exits 0 when a running copy
// answered (as the client does), 3 when it got the lock itself, 2 otherwise.
#include "ui/instance_lock.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  velquora::ui::InstanceOptions opts;
  opts.dir = argv[1];
  auto lock = velquora::ui::AcquireInstanceLock(opts);
  if (lock) return 3;
  return velquora::base::Is(lock.error(), velquora::ui::ErrAlreadyRunning()) ? 0 : 2;
}
