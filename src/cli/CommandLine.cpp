/*
 * Implements the two-stage parser declared in CommandLine.h. parseRoot walks the leading tokens
 * and stops at the first non-option or "--". It decodes the root's own options through
 * decodeOption and sets aside any option the root does not know. parseSubcommand then resolves a
 * named subcommand, the "help" pseudo-subcommand or the default one, and decodes the remaining
 * tokens with the same decodeOption. Help text is assembled from usage() and appendRow, which
 * align the help column. Every failure is thrown as a UsageError carrying the usage line and
 * command path that lines() turns into three error lines.
 */
#include "cli/CommandLine.h"

#include <algorithm>
#include <iterator>

namespace kestrix::cli {

namespace {

// Example: "  --log-level <log-level>" is 25 characters, so its help moves to the next line after
// 24 spaces. "  -h, --help" is 12 characters, so it is padded with 12 spaces.
constexpr size_t kLabelColumn = 24;  // help texts start in this column
const char* const kHelpLabel = "-h, --help";
const char* const kHelpText = "Show help information.";

bool isHelpToken(const std::string& token) { return token == "-h" || token == "--help"; }

// "-" alone is an ordinary argument; everything else starting with "-" is an option.
bool isOptionToken(const std::string& token) { return token.size() > 1 && token[0] == '-'; }

// A flag yields just "--test-crash". A valued option adds its placeholder, e.g. "--log-level
// <log-level>".
std::string optionLabel(const OptionDefinition& option) {
  std::string label = "--" + option.name;
  if (!option.valueName.empty()) label += " <" + option.valueName + ">";
  return label;
}

// A row keeps at least one space before its help text, so a label of up to 23 characters (indent
// included) shares the line with its help.
void appendRow(std::string& text, const std::string& label, const std::string& help) {
  std::string row = "  " + label;
  if (row.size() + 1 > kLabelColumn) {
    text += row + "\n" + std::string(kLabelColumn, ' ') + help + "\n";
  } else {
    text += row + std::string(kLabelColumn - row.size(), ' ') + help + "\n";
  }
}

// Linear search. With duplicate names the first definition wins, and an absent name gives null.
const OptionDefinition* findOption(const CommandDefinition& command, const std::string& name) {
  for (const auto& option : command.options) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// Decodes one option token at args[i] (advancing i past a separate value). Returns false when
// `command` has no such option.
bool decodeOption(const CommandDefinition& command, const std::vector<std::string>& args, size_t& i,
                  ParsedOptions& out, const std::string& usage, const std::string& path) {
  // Single-dash tokens such as "-x" return false, so the caller handles them as unknown.
  const std::string& token = args[i];
  if (token.rfind("--", 0) != 0) return false;  // no short names besides -h
  std::string body = token.substr(2);
  std::optional<std::string> inlineValue;
  // The split is at the first '=': "--log-level=debug" gives "log-level" and "debug", and
  // "--a=b=c" gives the value "b=c". "--log-level=" stores an empty value.
  if (auto eq = body.find('='); eq != std::string::npos) {
    inlineValue = body.substr(eq + 1);
    body.resize(eq);
  }
  const OptionDefinition* option = findOption(command, body);
  // An unknown name is not an error here. parseRoot keeps it in `leading`, and parseSubcommand
  // throws.
  if (option == nullptr) return false;
  if (option->valueName.empty()) {
    if (inlineValue) throw UsageError("The flag '--" + body + "' does not take a value", usage, path);
    // Flags live in a set, so repeating a flag is harmless.
    out.flags.insert(body);
    return true;
  }
  if (inlineValue) {
    out.values[body] = *inlineValue;
  } else if (i + 1 < args.size() && !isOptionToken(args[i + 1])) {
    out.values[body] = args[++i];
  } else {
    throw UsageError("Missing value for '" + optionLabel(*option) + "'", usage, path);
  }
  return true;
}

}  // namespace

// First the message, then the usage line, then a pointer to the command's --help.
std::vector<std::string> UsageError::lines() const {
  return {std::string("Error: ") + what(), "Usage: " + usage_,
          "  See '" + commandPath_ + " --help' for more information."};
}

CommandLine::CommandLine(CommandDefinition root) : root_(std::move(root)) {}

const CommandDefinition* CommandLine::findSubcommand(const std::string& name) const {
  for (const auto& sub : root_.subcommands) {
    if (sub.name == name) return &sub;
  }
  return nullptr;
}

std::string CommandLine::commandPath(const CommandDefinition* subcommand) const {
  return subcommand == nullptr ? root_.name : root_.name + " " + subcommand->name;
}

// Example: "kestrix [--log-level <log-level>] [--test-crash] [--test-error] <subcommand>". "-h" is
// never listed.
std::string CommandLine::usage(const CommandDefinition* subcommand) const {
  const CommandDefinition& command = subcommand == nullptr ? root_ : *subcommand;
  std::string text = commandPath(subcommand);
  for (const auto& option : command.options) text += " [" + optionLabel(option) + "]";
  if (!command.subcommands.empty()) text += " <subcommand>";
  return text;
}

std::string CommandLine::helpText(const CommandDefinition* subcommand) const {
  const CommandDefinition& command = subcommand == nullptr ? root_ : *subcommand;
  std::string text;
  if (!command.abstract.empty()) text += "OVERVIEW: " + command.abstract + "\n\n";
  text += "USAGE: " + usage(subcommand) + "\n\nOPTIONS:\n";
  for (const auto& option : command.options) appendRow(text, optionLabel(option), option.help);
  appendRow(text, kHelpLabel, kHelpText);
  if (!command.subcommands.empty()) {
    text += "\nSUBCOMMANDS:\n";
    for (const auto& sub : command.subcommands) {
      std::string label = sub.name;
      if (sub.name == command.defaultSubcommand) label += " (default)";
      appendRow(text, label, sub.abstract);
    }
    text += "\n  See '" + root_.name + " help <subcommand>' for detailed help.\n";
  }
  // The final "\n" always exists because the help row is always appended.
  text.pop_back();  // the caller writes the text as one line
  return text;
}

RootParse CommandLine::parseRoot(const std::vector<std::string>& args) const {
  RootParse result;
  const std::string usageText = usage(nullptr);
  size_t i = 0;
  // A help token is only noted and skipped. An unknown option goes to `leading` without its value,
  // so "--foo bar" leaves "bar" as the subcommand name, and parseSubcommand then rejects "--foo".
  for (; i < args.size(); ++i) {
    const std::string& token = args[i];
    if (token == "--") break;
    if (isHelpToken(token)) {
      result.helpRequested = true;
      continue;
    }
    if (!isOptionToken(token)) break;  // the subcommand name
    if (!decodeOption(root_, args, i, result.options, usageText, root_.name)) result.leading.push_back(token);
  }
  // `i` points at the stopping token, so a "--" stays as the first of the subcommand arguments.
  result.subcommandArgs.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

Selection CommandLine::parseSubcommand(const RootParse& root) const {
  Selection selection;
  const std::string rootUsage = usage(nullptr);
  std::vector<std::string> tokens;
  const CommandDefinition* command = nullptr;
  // "kestrix -- x" counts as not named: the default subcommand gets ["--", "x"].
  const bool named = !root.subcommandArgs.empty() && root.subcommandArgs[0] != "--";

  if (named) {
    const std::string& name = root.subcommandArgs[0];
    // Unknown tokens before a named subcommand belong to neither command.
    if (!root.leading.empty()) throw UsageError("Unknown option '" + root.leading[0] + "'", rootUsage, root_.name);
    // "help" is checked before the subcommand list, so it shadows any subcommand of that name.
    // "help capture" gives capture's help, and "help" alone gives the root's help. An unknown
    // topic is reported before an extra argument.
    if (name == "help") {
      // "help [subcommand]": help for the root or for the named subcommand ("-h" and
      // "--help" add nothing here).
      std::vector<std::string> topics;
      std::copy_if(root.subcommandArgs.begin() + 1, root.subcommandArgs.end(), std::back_inserter(topics),
                   [](const std::string& token) { return !isHelpToken(token); });
      const CommandDefinition* topic = nullptr;
      if (!topics.empty()) {
        topic = findSubcommand(topics[0]);
        if (topic == nullptr) throw UsageError("Unknown subcommand '" + topics[0] + "'", rootUsage, root_.name);
      }
      if (topics.size() > 1) throw UsageError("Unexpected argument '" + topics[1] + "'", rootUsage, root_.name);
      selection.help = true;
      selection.command = topic;
      selection.helpText = helpText(topic);
      return selection;
    }
    command = findSubcommand(name);
    if (command == nullptr) throw UsageError("Unknown subcommand '" + name + "'", rootUsage, root_.name);
    tokens.assign(root.subcommandArgs.begin() + 1, root.subcommandArgs.end());
  } else {
    if (root.helpRequested) {
      selection.help = true;
      selection.helpText = helpText(nullptr);
      return selection;
    }
    // For example, "kestrix --force-sck" leaves leading ["--force-sck"] and no subcommand
    // arguments. The default subcommand then receives that option.
    command = findSubcommand(root_.defaultSubcommand);
    if (command == nullptr) throw UsageError("Missing expected subcommand", rootUsage, root_.name);
    tokens = root.leading;
    tokens.insert(tokens.end(), root.subcommandArgs.begin(), root.subcommandArgs.end());
  }

  // A help request wins over anything else on the subcommand's part of the line.
  auto end = std::find(tokens.begin(), tokens.end(), "--");
  // A root-level help token also selects subcommand help, e.g. "kestrix -h capture" prints
  // capture's help. Help tokens after "--" are ignored.
  if (root.helpRequested || std::any_of(tokens.begin(), end, isHelpToken)) {
    selection.help = true;
    selection.command = command;
    selection.helpText = helpText(command);
    return selection;
  }

  const std::string subUsage = usage(command);
  const std::string path = commandPath(command);
  // Without a named subcommand, errors are about the command line as a whole.
  const std::string& errUsage = named ? subUsage : rootUsage;
  const std::string& errPath = named ? path : root_.name;
  bool optionsEnded = false;
  // Subcommands take no positional arguments. After "--" every token, including a second "--", is
  // an unexpected argument.
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    if (!optionsEnded && token == "--") {
      optionsEnded = true;
      continue;
    }
    if (!optionsEnded && isOptionToken(token)) {
      // decodeOption may advance `i` past a separate value.
      if (!decodeOption(*command, tokens, i, selection.options, errUsage, errPath)) {
        throw UsageError("Unknown option '" + token + "'", errUsage, errPath);
      }
      continue;
    }
    throw UsageError("Unexpected argument '" + token + "'", errUsage, errPath);
  }
  selection.command = command;
  return selection;
}

}  // namespace kestrix::cli
