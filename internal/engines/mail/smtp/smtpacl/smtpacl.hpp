// The SMTP white and black lists: the key of the string-list setting that holds each list, by
// its colour ("white", "black"), for client IP addresses and for sender addresses.
#pragma once

#include <map>
#include <string>

namespace vesk::engines::mail::smtp::smtpacl {

inline const std::map<std::string, std::string> ipList = {{"white", "smtp_whitelist|ip"},
                                                          {"black", "smtp_blacklist|ip"}};
inline const std::map<std::string, std::string> senderList = {{"white", "smtp_whitelist|sender"},
                                                              {"black", "smtp_blacklist|sender"}};

}  // namespace vesk::engines::mail::smtp::smtpacl
