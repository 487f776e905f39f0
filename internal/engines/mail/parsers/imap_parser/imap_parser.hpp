// The records of the IMAP command parser: the tokens of a command line and a parsed command.
#pragma once

#include <any>
#include <map>
#include <string>
#include <vector>

namespace vesk::engines::mail::parsers::imap_parser {

// One token of a command line.
struct Token {
  std::string Value;
  bool IsLiteral = false;  // the token came as a literal

  friend bool operator==(const Token&, const Token&) = default;
};

// A parsed command.
struct ImapCmdParams {
  std::string Cmd;
  bool Uid = false;  // the command was prefixed by UID
  int ArgNum = 0;
  std::map<std::string, std::string> Params;
  std::any Data;
  std::vector<Token> Tokens;
};

}  // namespace vesk::engines::mail::parsers::imap_parser
