#pragma once
// A small declarative command-line parser for one root command with subcommands.
//
// Parsing runs in two stages so that the root command can start up in between:
//   1. parseRoot() decodes the root's own options (the tokens before the subcommand name);
//   2. parseSubcommand() then picks the subcommand (the default one when none is named),
//      decodes its options and notices a help request.
// Options have long names only ("--name", "--name value" or "--name=value"); "-h" and
// "--help" ask for help at either level, and "help [subcommand]" does the same as a
// subcommand. A usage error is thrown as UsageError; the caller prints it and ends with 64.

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrix::cli {

struct OptionDefinition {
  std::string name;       // long name without the leading "--"
  std::string valueName;  // empty for a Boolean flag, else the placeholder shown in help
  std::string help;
};

struct CommandDefinition {
  std::string name;
  std::string abstract;
  std::vector<OptionDefinition> options;
  std::vector<CommandDefinition> subcommands;  // in help order
  std::string defaultSubcommand;         // run when no subcommand is named (empty: none)
};

// Decoded options of one command.
struct ParsedOptions {
  std::map<std::string, std::string> values;
  std::set<std::string> flags;

  bool flag(const std::string& name) const { return flags.count(name) != 0; }
  std::optional<std::string> value(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

class UsageError : public std::runtime_error {
 public:
  // `commandPath` names the command whose usage applies, e.g. "kestrix capture".
  UsageError(const std::string& message, std::string usage, std::string commandPath)
      : std::runtime_error(message), usage_(std::move(usage)), commandPath_(std::move(commandPath)) {}
  // The lines to print on standard error.
  std::vector<std::string> lines() const;

 private:
  std::string usage_;
  std::string commandPath_;
};

// Stage 1 result: the root's options and what is left for stage 2.
struct RootParse {
  ParsedOptions options;
  bool helpRequested = false;  // "-h"/"--help" among the root's tokens
  // Tokens before the subcommand name that the root does not know: options of the default
  // subcommand when no subcommand is named, otherwise a usage error.
  std::vector<std::string> leading;
  std::vector<std::string> subcommandArgs;  // from the subcommand name on
};

// Stage 2 result: either a subcommand to run with its options, or help text to print.
struct Selection {
  const CommandDefinition* command = nullptr;  // the chosen subcommand (null: help for the root)
  ParsedOptions options;
  bool help = false;
  std::string helpText;  // when `help`
};

class CommandLine {
 public:
  explicit CommandLine(CommandDefinition root);

  // Throws UsageError when the root's own options cannot be decoded (an option without its
  // value, a value given to a flag).
  RootParse parseRoot(const std::vector<std::string>& args) const;
  // Throws UsageError for an unknown option or subcommand, an unexpected argument or a
  // missing value.
  Selection parseSubcommand(const RootParse& root) const;

  std::string helpText(const CommandDefinition* subcommand) const;
  std::string usage(const CommandDefinition* subcommand) const;

 private:
  const CommandDefinition* findSubcommand(const std::string& name) const;
  std::string commandPath(const CommandDefinition* subcommand) const;

  CommandDefinition root_;
};

}  // namespace kestrix::cli
