// Renders one fragment from its command line, for html_parser_test.py, which parses the output
// with Python's html.parser and compares what it reads with the inputs:
//   bsfile NAME LABEL
//   item URI ACTION NAME CLASS [KEY VALUE]...
//   tag TAG TEXT [ATTRIBUTE VALUE]...   (a tag holding a span with TEXT, escaped, and an input,
//                                        all three with the attributes)
#include <cstdio>
#include <string>
#include <vector>

#include "pagekit/tk/tk.hpp"

namespace el = vesk::pagekit::elements;
namespace tk = vesk::pagekit::tk;

namespace {

el::Params pairs(const std::vector<std::string>& args, size_t from) {
  el::Params out;
  for (size_t i = from; i + 1 < args.size(); i += 2) out[args[i]] = args[i + 1];
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  el::ElPtr fragment;
  if (args.size() == 3 && args[0] == "bsfile") {
    fragment = tk::BsFile(args[1], args[2]);
  } else if (args.size() >= 5 && args[0] == "item") {
    fragment = tk::NewMenu(args[1]).Item(args[2], args[3], args[4], pairs(args, 5));
  } else if (args.size() >= 3 && args[0] == "tag") {
    const el::Params attrs = pairs(args, 3);
    fragment = el::Tag(args[1], attrs,
                       {el::SpanLine(attrs, {el::Text(el::HtmlEscape(args[2]))}), el::Input(attrs)});
  } else {
    std::fputs("usage: see the head of html_fragments.cpp\n", stderr);
    return 2;
  }
  std::fputs(fragment->Html(0).c_str(), stdout);
  return 0;
}
