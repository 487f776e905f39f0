// The LIKE pattern of the queues' administration search.
#pragma once

#include <string>
#include <string_view>

namespace vesk::plugins::smtpqueue {

// The words of `search` (split at Unicode white space) joined by "%" and enclosed in "%": the
// words a and b give "%a%b%", a search of blanks only "%%". "%" and "_" typed into the search
// stay wildcards.
std::string SearchPattern(std::string_view search);

}  // namespace vesk::plugins::smtpqueue
