// The host's file handling against planted links, foreign files and
// changed bytes; the stop event's directory and file; pkexec's answers.
#include "platform/host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/elevation.h"
#include "platform/process.h"
#include "platform/stop_event.h"
#include "support/env_scope.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace velquora::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EnvScope;
using testing::ReadFileOrEmpty;
using testing::TempDir;
using testing::WriteFileRaw;

// Uses lstat, so a link reports its own mode rather than its target's. The -1 for a missing path
// can't equal a real mode.
int ModeOf(const fs::path& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(HostFiles, ReadRegularFileRefusesAnythingButAPlainFile) {
  TempDir dir;
  WriteFileRaw(dir / "plain", "content");
  WriteFileRaw(dir / "big", std::string(2000, 'x'));
  fs::create_symlink(dir / "plain", dir / "link");
  fs::create_directory(dir / "sub");
  // Nobody writes to this FIFO, so a blocking open for reading would hang the test;
  // ReadRegularFile opens with O_NONBLOCK and then refuses the type.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {{"plain", true}, {"link", false}, {"sub", false}, {"fifo", false}, {"big", false},
               {"missing", false}};
  for (const auto& c : cases) {
    // With a limit of 1000, "big" fails on its 2000 bytes alone, while the 7 bytes of "plain"
    // pass.
    auto got = ReadRegularFile((dir / c.name).string(), 1000);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (got) {
      EXPECT_EQ(*got, "content");
    }
  }
}

TEST(HostFiles, CreatePrivateFileNeverWritesThroughALink) {
  TempDir dir;
  // Fresh: 0600 from the start. Existing and readable by others: emptied
  // and narrowed. A link: refused, its target untouched.
  auto fresh = dir / "fresh.log";
  ASSERT_TRUE(CreatePrivateFile(fresh.string()));
  EXPECT_EQ(ModeOf(fresh), 0600);

  auto old = dir / "old.log";
  WriteFileRaw(old, "last run\n");
  // Starts wider than 0600, since open applies its mode argument only to files it creates; the
  // narrowing has to come from the fchmod in CreatePrivateFile.
  fs::permissions(old, fs::perms(0644));
  ASSERT_TRUE(CreatePrivateFile(old.string()));
  EXPECT_EQ(ReadFileOrEmpty(old), "");
  EXPECT_EQ(ModeOf(old), 0600);

  auto victim = dir / "victim";
  WriteFileRaw(victim, "keep me");
  fs::permissions(victim, fs::perms(0644));
  fs::create_symlink(victim, dir / "core.log");
  EXPECT_FALSE(CreatePrivateFile((dir / "core.log").string()));
  // Content and mode are both checked because CreatePrivateFile would truncate first and chmod
  // afterwards; following the link would show in either one.
  EXPECT_EQ(ReadFileOrEmpty(victim), "keep me");
  EXPECT_EQ(ModeOf(victim), 0644);
}

TEST(HostFiles, HostLogOnlyTheInvokingUsersOwnRegularFile) {
  TempDir dir;
  WriteFileRaw(dir / "core.log", "old\n");
  WriteFileRaw(dir / "victim", "keep me");
  fs::create_symlink(dir / "victim", dir / "link.log");
  // Gives the victim a second name, so its link count is 2. Owner and type are right for this
  // case, which leaves the link count as the only ground for refusal.
  fs::create_hard_link(dir / "victim", dir / "hard.log");
  int me = static_cast<int>(getuid());
  struct Case {
    const char* name;
    // Passing me + 1 makes the file look foreign without needing a second account.
    int owner;
    bool ok;
  } cases[] = {{"core.log", me, true},  {"core.log", me + 1, false}, {"link.log", me, false},
               {"hard.log", me, false}, {"missing.log", me, false}};
  for (const auto& c : cases) {
    auto log = OpenHostLog((dir / c.name).string(), c.owner);
    EXPECT_EQ(log.has_value(), c.ok) << c.name << " " << c.owner;
  }
  EXPECT_EQ(ReadFileOrEmpty(dir / "victim"), "keep me");

  auto log = OpenHostLog((dir / "core.log").string(), me);
  ASSERT_TRUE(log);
  // The log is opened with O_APPEND, so after the truncation "one" lands at offset 0 and "two"
  // right behind it, with no seek in between.
  ASSERT_TRUE((*log)->Truncate());
  ASSERT_TRUE((*log)->Append("one\n"));
  ASSERT_TRUE((*log)->Append("two\n"));
  EXPECT_EQ(ReadFileOrEmpty(dir / "core.log"), "one\ntwo\n");
}

TEST(HostFiles, InvokingUserTakesPkexecsWordOnlyAsRoot) {
  int me = static_cast<int>(getuid());
  bool root = geteuid() == 0;
  struct Case {
    std::optional<std::string> pkexec_uid;
    // "12x" is rejected whole, not read as 12: strtol stops at the x and the end check fails.
    // Unset, empty and malformed values all fall back to the real user, as does "1234" when the
    // test doesn't run as root.
    int want;
  } cases[] = {{std::nullopt, me}, {"1234", root ? 1234 : me}, {"12x", me}, {"", me}};
  for (const auto& c : cases) {
    EnvScope pk("PKEXEC_UID", c.pkexec_uid);
    EXPECT_EQ(InvokingUser(), c.want) << c.pkexec_uid.value_or("(unset)");
  }
}

TEST(HostFiles, PrivateDirIsOursAloneAndGoesAway) {
  std::string path;
  {
    auto dir = NewPrivateDir();
    ASSERT_TRUE(dir) << dir.error().text();
    // Copied, because the string belongs to the directory object, which is gone when the path is
    // checked below.
    path = (*dir)->path();
    EXPECT_EQ(ModeOf(path), 0700);
    ASSERT_TRUE((*dir)->WriteFile("config.yaml", "a: 1\n"));
    EXPECT_EQ(ModeOf(fs::path(path) / "config.yaml"), 0600);
    EXPECT_FALSE((*dir)->WriteFile("config.yaml", "again"));  // never an existing file
    // The slash is what gets this refused; WriteFile accepts a bare name only.
    EXPECT_FALSE((*dir)->WriteFile("../escape", "x"));
    // Written behind the object's back: the destructor has to clear whatever it finds, not just
    // the files that went through WriteFile.
    WriteFileRaw(fs::path(path) / "cache.db", "core's own");
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(HostFiles, SealedImageCannotChangeAndIsWhatRuns) {
  // The limit of 1 GiB is only there to be far above the size of the test program.
  auto exe = ReadRegularFile(VQ_TEST_CHILD, size_t{1} << 30);
  ASSERT_TRUE(exe);
  auto image = SealExecutable(*exe, "child", "");
  ASSERT_TRUE(image) << image.error().text();
  auto back = (*image)->Read();
  ASSERT_TRUE(back);
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print two whole executables.
  EXPECT_TRUE(*back == *exe);

  // Whoever reaches the memory file (it is visible in /proc) cannot write,
  // grow or shrink it.
  std::string proc = "/proc/self/fd/" + std::to_string((*image)->native());
  // A refused open is fine too. If it succeeds, the seals must still stop the write and the
  // resize.
  int fd = open(proc.c_str(), O_RDWR);
  if (fd >= 0) {
    EXPECT_LT(write(fd, "x", 1), 0);
    EXPECT_NE(ftruncate(fd, 10), 0);
    close(fd);
  }

  ProcessOptions launch;
  launch.exe = "child";
  // A borrowed pointer: image keeps ownership and has to outlive the launch.
  launch.image = image->get();
  launch.args = {"exit", "7"};
  auto p = StartProcess(launch);
  ASSERT_TRUE(p) << p.error().text();
  auto st = (*p)->Wait();
  ASSERT_TRUE(st);
  // The status must match the argument given above, which shows that the image ran and received
  // its arguments.
  EXPECT_EQ(*st, 7);
}

TEST(StopEventFile, FallbackDirectoryMustBeOurs) {
  TempDir tmp;
  // Without XDG_RUNTIME_DIR the name falls back to a per-user directory under TMPDIR, which the
  // next line points at the test's own directory.
  EnvScope xdg("XDG_RUNTIME_DIR", std::nullopt);
  EnvScope tmpdir("TMPDIR", tmp.str());
  fs::path dir = tmp / ("velquora-" + std::to_string(getuid()));

  auto name = StopEventName(42);
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_EQ(*name, (dir / "Velquora_CoreStop_42").string());
  EXPECT_EQ(ModeOf(dir), 0700);

  fs::permissions(dir, fs::perms(0755));  // another user could plant files
  EXPECT_FALSE(StopEventName(42));
  // fs::remove takes only an empty directory, so this also relies on StopEventName not having
  // created the event file.
  fs::remove(dir);
  fs::create_directory(tmp / "elsewhere");
  // The link's target has the right owner and mode, so the refusal below can only come from the
  // path being a link.
  fs::permissions(tmp / "elsewhere", fs::perms(0700));
  fs::create_directory_symlink(tmp / "elsewhere", dir);
  EXPECT_FALSE(StopEventName(42));
}

TEST(StopEventFile, SetAndResetNeverFollowALink) {
  TempDir dir;
  std::string name = (dir / "Velquora_CoreStop_1").string();
  fs::path target = dir / "chosen-by-someone-else";
  // The link dangles on purpose: an open with O_CREAT that followed it would create the target,
  // which the check after Set would catch.
  fs::create_symlink(target, name);
  auto ev = CreateOrOpenStopEvent(name);
  ASSERT_TRUE(ev);
  ASSERT_TRUE((*ev)->Set());
  EXPECT_FALSE(fs::exists(target));
  // symlink_status looks at the name itself, so this passes only if Set replaced the link with a
  // real file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(name)));
  EXPECT_EQ(ModeOf(name), 0600);
  ASSERT_TRUE((*ev)->Set());  // already set
  auto r = (*ev)->Wait(0ms);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  ASSERT_TRUE((*ev)->Reset());
  // Without symlink_status a leftover dangling link would also read as missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(name)));

  for (const char* bad : {"", "relative/name"}) {
    auto e = CreateOrOpenStopEvent(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_TRUE(base::Is(e.error(), ErrStopEventName())) << bad;
  }
}

// A stand-in for pkexec: records that it asked, waits for the test's answer,
// then behaves as pkexec does for it.
class FakePkexec {
 public:
  FakePkexec() {
    std::string script = "#!/bin/sh\n"
                         "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (dir_ / "argv").string() + "'\n"
                         "touch '" + (dir_ / "asked").string() + "'\n"
                         "while [ ! -f '" + (dir_ / "answer").string() + "' ]; do sleep 0.01; done\n"
                         "case $(cat '" + (dir_ / "answer").string() + "') in\n"
                         "  approve) exec \"$@\" ;;\n"
                         "  cancel) echo 'Error executing command as another user: Request dismissed' >&2; exit 126 ;;\n"
                         "  deny) echo 'Error executing command as another user: Not authorized' >&2; exit 127 ;;\n"
                         "esac\n";
    WriteFileRaw(dir_ / "pkexec", script);
    fs::permissions(dir_ / "pkexec", fs::perms(0755));
  }
  std::string path() const { return "/nonexistent:" + dir_.str(); }
  bool WaitAsked() {
    return velquora::testing::WaitUntil([&] { return fs::exists(dir_ / "asked"); });
  }
  void Answer(const std::string& a) { WriteFileRaw(dir_ / "answer", a); }
  bool Asked() const { return fs::exists(dir_ / "asked"); }
  // The arguments pkexec was given, one per line.
  std::string Argv() const { return ReadFileOrEmpty(dir_ / "argv"); }

 private:
  TempDir dir_;
};

TEST(Pkexec, ReturnsOnlyOnceTheAuthenticationIsAnswered) {
  TempDir dir;
  std::string event = (dir / "stop").string();
  struct Case {
    const char* answer;
    const base::Error* want;  // null: the program runs
  } cases[] = {{"cancel", &ErrElevationCanceled()},
               {"deny", &ErrElevationUnavailable()},
               {"approve", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    FakePkexec pkexec;
    auto elevator = NewPkexecElevator(pkexec.path());
    base::Result<std::unique_ptr<ElevatedProcess>> got = base::Fail(base::Error("not run"));
    std::thread launch([&] {
      got = elevator->Launch(*base::Context::Background(), VQ_TEST_CHILD, {"host", event}, "ready");
    });
    ASSERT_TRUE(pkexec.WaitAsked());
    pkexec.Answer(c.answer);
    launch.join();
    if (c.want) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), *c.want)) << got.error().text();
      if (c.want == &ErrElevationCanceled()) {
        EXPECT_FALSE(base::Is(got.error(), ErrElevationUnavailable()));
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    // The program's full path first, then its own arguments, each whole:
    // what the polkit action matches on.
    EXPECT_EQ(pkexec.Argv(), std::string(VQ_TEST_CHILD) + "\nhost\n" + event + "\n");
    EXPECT_TRUE((*got)->Running());
    auto ev = CreateOrOpenStopEvent(event);
    ASSERT_TRUE(ev);
    ASSERT_TRUE((*ev)->Set());
    EXPECT_TRUE((*got)->WaitFor(5000ms));
    ASSERT_TRUE((*ev)->Reset());
  }
}

TEST(Pkexec, MissingFromThePathIsUnavailableAndAFailingProgramSaysWhy) {
  TempDir empty;
  auto none = NewPkexecElevator(empty.str());
  auto got = none->Launch(*base::Context::Background(), VQ_TEST_CHILD, {"sleep"}, "ready");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrElevationUnavailable()));
  EXPECT_NE(got.error().text().find("在 PATH 中找不到 pkexec"), std::string::npos) << got.error().text();

  // A bare name would be looked up on pkexec's PATH and miss the action:
  // refused before anything is asked.
  FakePkexec unasked;
  unasked.Answer("approve");
  auto bare = NewPkexecElevator(unasked.path())->Launch(*base::Context::Background(), "velquora",
                                                        {"--core-host"}, "ready");
  ASSERT_FALSE(bare);
  EXPECT_FALSE(unasked.Asked());

  // Approved, but the program ends before it is ready: its own words, not
  // a cancel.
  FakePkexec pkexec;
  pkexec.Answer("approve");
  auto failing = NewPkexecElevator(pkexec.path())
                     ->Launch(*base::Context::Background(), VQ_TEST_CHILD, {"out", "refused"}, "ready");
  ASSERT_FALSE(failing);
  EXPECT_FALSE(base::Is(failing.error(), ErrElevationCanceled()));
  EXPECT_NE(failing.error().text().find("refused"), std::string::npos) << failing.error().text();

  // One that ends silently is named by its exit code.
  FakePkexec silent;
  silent.Answer("approve");
  auto quiet = NewPkexecElevator(silent.path())
                   ->Launch(*base::Context::Background(), VQ_TEST_CHILD, {"exit", "7"}, "ready");
  ASSERT_FALSE(quiet);
  EXPECT_FALSE(base::Is(quiet.error(), ErrElevationUnavailable()));
  EXPECT_EQ(quiet.error().text(), "退出码 7");
}

}  // namespace
}  // namespace velquora::platform
