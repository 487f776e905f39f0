// The control service's two messages, Request and Response (generated from ctl.proto into the
// namespace ::ctl), with the field read that tolerates an absent message and the compressed file
// descriptor each message reports.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ctl.pb.h"

namespace vesk::engines::ctl::ctl {

using Request = ::ctl::Request;
using Response = ::ctl::Response;

// The message's data; empty for an absent message.
const std::string& GetData(const Request* m);
const std::string& GetData(const Response* m);

// The gzip-compressed serialised descriptor of ctl.proto and the message's index in it
// (0 for Request, 1 for Response).
std::pair<const std::string&, std::vector<int>> Descriptor(const Request& m);
std::pair<const std::string&, std::vector<int>> Descriptor(const Response& m);

}  // namespace vesk::engines::ctl::ctl
