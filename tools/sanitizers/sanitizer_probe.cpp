// run-test's own check: a child whose output nobody reads does something a
// sanitizer reports, and the parent exits with 0 whatever the child did, the
// way a test's helper processes often run. Only the report the child leaves
// can fail the test; the faulting cases are registered as expected to fail.
//
//   sanitizer_probe clean|leak|overflow|race
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

int Child(const char* mode) {
  if (std::strcmp(mode, "leak") == 0) {
    void* volatile p = std::malloc(24);
    p = nullptr;
    return 0;
  }
  if (std::strcmp(mode, "overflow") == 0) {
    char* volatile p = static_cast<char*>(std::malloc(8));
    int v = p[8 + std::strlen(mode) % 2];
    std::free(p);
    return v == 1234 ? 1 : 0;
  }
  if (std::strcmp(mode, "race") == 0) {
    static int counter = 0;
    auto bump = [] {
      for (int i = 0; i < 1000; ++i) ++counter;
    };
    std::thread a(bump), b(bump);
    a.join();
    b.join();
    return counter > 0 ? 0 : 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "child") == 0) return Child(argv[2]);
  if (argc != 2) return 2;
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(argv[0], argv[0], "child", argv[1], static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) return 2;
  int status = 0;
  waitpid(pid, &status, 0);
  return 0;
}
