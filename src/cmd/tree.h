#pragma once

// The command tree: command records, their flags, and the texts the help
// pages are made from. BuildCommandTree registers every flag in the start-up
// order; registering a flag stores its default into the bound settings field
// at once, so a field shared by several commands holds the default of the
// flag registered last (settings.h says where that shows).

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "cmd/run/context.h"
#include "cmd/run/settings.h"
#include "util/error.h"

namespace cmd {

using RunFunc = std::function<util::Status(CommandContext&, const std::vector<std::string>&)>;

enum class FlagKind { Bool, Int, Text, List };

struct Flag {
  std::string name;    // long name without dashes
  char shorthand = 0;  // one-letter form, 0 for none
  FlagKind kind = FlagKind::Bool;
  std::string help;
  std::string defaultText;  // the default as help shows it; empty: not shown
  bool hidden = false;      // accepted, left out of help
  std::string deprecated;   // non-empty: hidden, and using it prints this note
  std::variant<bool*, int*, std::string*, std::vector<std::string>*> target;
  // A Bool flag that also takes the value "all" (--verify=all): it sets the
  // flag and this field; true, false and the other words of a boolean clear
  // it. Null: a plain Bool flag.
  bool* all = nullptr;

  bool TakesValue() const { return kind != FlagKind::Bool; }
};

struct CommandNode {
  std::string use;  // name, optionally followed by a hint of the sub-commands
  std::string shortHelp;
  std::string longHelp;
  std::string example;
  RunFunc run;  // empty: the command only shows its help
  bool disableFlagParsing = false;
  std::vector<Flag> flags;            // local to this command
  std::vector<Flag> persistentFlags;  // inherited by every sub-command
  std::vector<std::unique_ptr<CommandNode>> children;
  CommandNode* parent = nullptr;

  std::string Name() const;
  // The names from the root down to this command, separated by blanks.
  std::string CommandPath() const;
  CommandNode* AddCommand(std::unique_ptr<CommandNode> child);
  CommandNode* FindChild(std::string_view name) const;
  // The names of the sub-commands close to `typed` but not equal to it: those
  // it begins, or that differ from it by at most two letters (ignoring
  // case), in the order of the sub-commands.
  std::vector<std::string> SuggestionsFor(std::string_view typed) const;
  // Persistent flags of the ancestors, nearest first, without the ones this
  // command declares itself.
  std::vector<const Flag*> InheritedFlags() const;
};

// Registration: the default goes into `field` now; the flag is added to the
// command's local or persistent flags.
void BoolFlag(CommandNode& c, bool& field, std::string name, char shorthand, bool def,
              std::string help, bool persistent = false);
// A Bool flag, off by default, that also takes the value "all" (Flag::all).
void BoolOrAllFlag(CommandNode& c, bool& field, bool& all, std::string name, std::string help);
void IntFlag(CommandNode& c, int& field, std::string name, int def, std::string help);
void TextFlag(CommandNode& c, std::string& field, std::string name, std::string def,
              std::string help);
void ListFlag(CommandNode& c, std::vector<std::string>& field, std::string name,
              std::vector<std::string> def, std::string help, bool persistent = false);

// A command tree with the settings record its flags are bound to. It does
// not move: the flags point into `settings`.
struct CommandTree {
  Settings settings;
  std::unique_ptr<CommandNode> root;
};

// Builds the whole tree with the defaults in its settings; `testGate` adds the
// gated override flags. The help texts of get cran list the built-in
// catalogue's R versions and distributions.
std::unique_ptr<CommandTree> BuildCommandTree(bool testGate);

// The help page of a command (description, usage, examples, flags,
// sub-commands) and its usage text (everything but the description).
std::string HelpText(const CommandNode& c);
std::string UsageText(const CommandNode& c);

}  // namespace cmd
