// Help pages and usage texts of the command tree.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmd/tree.h"

namespace cmd {

namespace {

struct FlagLine {
  std::string left;
  std::string right;
};

// The leading blank belongs to the result, so a boolean flag, which needs no value, adds nothing
// to its line.
std::string typeName(FlagKind kind) {
  switch (kind) {
    case FlagKind::Bool:
      return "";
    case FlagKind::Int:
      return " int";
    case FlagKind::Text:
      return " string";
    case FlagKind::List:
      return " strings";
  }
  return "";
}

FlagLine lineFor(const Flag& f) {
  // Six blanks stand in for "  -x, ", so long names line up with or without a shorthand.
  std::string left = f.shorthand != 0 ? fmt::format("  -{}, --{}", f.shorthand, f.name)
                                      : fmt::format("      --{}", f.name);
  left += typeName(f.kind);
  std::string right = f.help;
  if (!f.defaultText.empty()) right += fmt::format(" (default {})", f.defaultText);
  return {std::move(left), std::move(right)};
}

// The first pass finds the widest left part, the second pads to it. With a widest part of 12
// characters, every right part starts after 15. Each call measures its own lines, so sections of a
// page may have different columns.
std::string renderLines(const std::vector<FlagLine>& lines) {
  std::size_t width = 0;
  for (const auto& l : lines) width = std::max(width, l.left.size());
  std::string out;
  for (const auto& l : lines) out += fmt::format("{:<{}}   {}\n", l.left, width, l.right);
  return out;
}

// Deprecated flags are still parsed, with a warning, but no longer advertised.
bool shown(const Flag& f) { return !f.hidden && f.deprecated.empty(); }

// Help and version are added by hand because the parser in root.cpp registers them itself, outside
// the flag lists of the node. Only the root has --version.
std::vector<FlagLine> localFlagLines(const CommandNode& c) {
  std::vector<FlagLine> lines;
  for (const auto* list : {&c.flags, &c.persistentFlags}) {
    for (const Flag& f : *list) {
      if (shown(f)) lines.push_back(lineFor(f));
    }
  }
  lines.push_back({"  -h, --help", "help for " + c.Name()});
  if (c.parent == nullptr) lines.push_back({"      --version", "version for " + c.Name()});
  return lines;
}

std::vector<FlagLine> inheritedFlagLines(const CommandNode& c) {
  std::vector<FlagLine> lines;
  for (const Flag* f : c.InheritedFlags()) {
    if (shown(*f)) lines.push_back(lineFor(*f));
  }
  return lines;
}

}  // namespace

std::string UsageText(const CommandNode& c) {
  std::string out = "Usage:\n";
  // The parent supplies its full path and the node its own use text, which may hold more than the
  // name.
  std::string usePath = c.parent == nullptr ? c.use : c.parent->CommandPath() + " " + c.use;
  if (c.run) {
    out += fmt::format("  {} [flags]\n", usePath);
  } else {
    out += fmt::format("  {}\n", usePath);
  }
  // The second usage line appears only when use is the bare name, with no words after it.
  if (!c.children.empty() && c.use == c.Name()) {
    out += fmt::format("  {} [command]\n", c.CommandPath());
  }

  if (!c.example.empty()) out += "\nExamples:\n" + c.example;

  if (!c.children.empty()) {
    out += "\nAvailable Commands:\n";
    std::vector<FlagLine> lines;
    for (const auto& child : c.children) lines.push_back({"  " + child->Name(), child->shortHelp});
    out += renderLines(lines);
  }

  out += "\nFlags:\n" + renderLines(localFlagLines(c));
  auto inherited = inheritedFlagLines(c);
  if (!inherited.empty()) out += "\nGlobal Flags:\n" + renderLines(inherited);

  if (!c.children.empty()) {
    out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n",
                       c.CommandPath());
  }
  return out;
}

// Falls back to the short help when a command has no long one.
std::string HelpText(const CommandNode& c) {
  const std::string& description = c.longHelp.empty() ? c.shortHelp : c.longHelp;
  return description + "\n\n" + UsageText(c);
}

}  // namespace cmd
