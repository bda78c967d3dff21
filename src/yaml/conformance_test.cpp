// Runs every case of the YAML test suite: accept/reject must match, and for
// accepted input the event stream of the tree must equal test.event.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "yaml/events.h"
#include "yaml/yaml.h"

namespace velquora::yaml {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line breaks as they are, since CR and LF are part of what the cases test.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Any folder holding an in.yaml is a case, however deep it lies. Sorting makes the order of
// failures the same on each run, as directory order is not fixed.
std::vector<fs::path> SuiteCases() {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(VQ_YAML_SUITE_DIR)) {
    if (e.is_regular_file() && e.path().filename() == "in.yaml") out.push_back(e.path().parent_path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string CaseName(const fs::path& dir) {
  return fs::relative(dir, VQ_YAML_SUITE_DIR).generic_string();
}

TEST(YamlTestSuite, EveryCaseMatchesAcceptRejectAndEvents) {
  auto cases = SuiteCases();
  // With an empty or partial suite the loop would pass without testing much, so a minimum count is
  // required first.
  ASSERT_GE(cases.size(), 400u) << "test suite not found at " << VQ_YAML_SUITE_DIR;
  std::vector<std::string> failures;
  for (const auto& dir : cases) {
    std::string input = ReadAll(dir / "in.yaml");
    // The mere presence of a file named error marks invalid input; no events are compared for it.
    bool want_error = fs::exists(dir / "error");
    auto tree = Parse(input);
    if (want_error) {
      if (tree) failures.push_back(CaseName(dir) + ": accepted invalid input");
      continue;
    }
    if (!tree) {
      failures.push_back(CaseName(dir) + ": rejected: " + tree.error().text());
      continue;
    }
    std::string want = ReadAll(dir / "test.event");
    std::string got = ToEventText(*tree);
    if (got != want) failures.push_back(CaseName(dir) + ": events differ\n--- want\n" + want + "--- got\n" + got);
  }
  // Failures are reported after the loop, so one bad case does not hide the rest.
  for (const auto& f : failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace velquora::yaml
