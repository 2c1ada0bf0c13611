// The program's command table against the interface's contract: the
// COMMANDS block of web/src/services/commands.ts names every command with
// its mode and the arguments its handler reads, in order. The two sides
// must not drift.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"

namespace {

// One command reduced to what both tables can state. The defaulted comparison goes through the
// vector element by element, so the same arguments in another order make two entries unequal.
struct Entry {
  std::string mode;
  std::vector<std::string> args;
  bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Entry& entry) {
  out << entry.mode << " [";
  for (std::size_t i = 0; i < entry.args.size(); ++i) out << (i ? ", " : "") << entry.args[i];
  return out << "]";
}

// A mode outside the four falls through to "?", which the pattern for interface lines can't
// produce, so it would show up as a mismatch.
const char* mode_name(app::Mode mode) {
  switch (mode) {
    case app::Mode::Now: return "now";
    case app::Mode::Task: return "task";
    case app::Mode::Blocking: return "blocking";
    case app::Mode::Transfer: return "transfer";
  }
  return "?";
}

// The block between "export const COMMANDS = {" and its closing line, one
// command a line, as the interface's own test keeps it.
std::map<std::string, Entry> interface_commands(std::vector<std::string>& names_in_order) {
  // Without the variable the path is relative to the working directory, which must then be the
  // source root.
  const char* root = std::getenv("TESSARO_SOURCE_DIR");
  const std::string path = std::string(root != nullptr ? root : ".") + "/web/src/services/commands.ts";
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  // The whole line has to fit, including the two-space indent and the trailing comma. The inner
  // list is optional, so a command with args: [] matches too.
  const std::regex line(R"(^  ([a-z_]+): \{ mode: '([a-z]+)', args: \[((?:'[A-Za-z]+'(?:, '[A-Za-z]+')*)?)\] \},$)");
  const std::regex arg(R"('([A-Za-z]+)')");
  std::map<std::string, Entry> out;
  std::string text;
  bool inside = false;
  while (std::getline(in, text)) {
    if (!inside) {
      inside = text == "export const COMMANDS = {";
      continue;
    }
    if (text.starts_with("}")) break;
    std::smatch match;
    if (!std::regex_match(text, match, line)) {
      ADD_FAILURE() << "not in the table's form: " << text;
      continue;
    }
    Entry entry{match[2], {}};
    const std::string args = match[3];
    // A repeated group keeps just its last repetition, so the line pattern captures the list as
    // one text and this second pattern takes it apart.
    for (std::sregex_iterator it(args.begin(), args.end(), arg), end; it != end; ++it) {
      entry.args.push_back((*it)[1]);
    }
    // The map sorts its keys by itself, so the order of the file is kept separately for the caller
    // to check.
    names_in_order.push_back(match[1]);
    out.emplace(match[1], std::move(entry));
  }
  // The flag stays set after the closing line, so this fails when the opening line was never
  // found.
  EXPECT_TRUE(inside) << "no COMMANDS block in " << path;
  return out;
}

TEST(CommandTableContract, MatchesTheInterfacesCommandsBlock) {
  std::vector<std::string> order;
  const auto interface = interface_commands(order);
  ASSERT_FALSE(interface.empty());
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));

  std::map<std::string, Entry> native;
  const app::CommandTable table = app::build_command_table();
  for (const app::Command* command : table.list()) native[command->name] = Entry{mode_name(command->mode), command->args};
  // Two listed commands with one name would collapse into a single map entry and leave this count
  // short.
  EXPECT_EQ(native.size(), table.size());

  for (const auto& [name, entry] : native) {
    auto it = interface.find(name);
    if (it == interface.end()) {
      ADD_FAILURE() << name << " is missing from the interface's table";
      continue;
    }
    EXPECT_EQ(it->second, entry) << name << ": interface has " << it->second << ", program has " << entry;
  }
  // The first loop can't see names that exist only in the interface, so the comparison is repeated
  // from the other side.
  for (const auto& [name, entry] : interface) {
    EXPECT_TRUE(native.contains(name)) << name << " is in the interface's table but not a command";
  }
}

}  // namespace
