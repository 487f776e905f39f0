/*
 * Backs the messages' data read and the compressed file descriptor they report. Both Descriptor
 * overloads hand out a reference to one static string, built on the first call and kept from then
 * on, so they differ only in the index.
 */
#include "internal/engines/ctl/ctl/ctl.hpp"

#include <zlib.h>

#include <google/protobuf/descriptor.pb.h>

namespace vesk::engines::ctl::ctl {

namespace {

// A static string, so that GetData can return a reference that stays valid when there is no
// message.
const std::string& Empty() {
  static const std::string empty;
  return empty;
}

std::string Gzip(const std::string& in) {
  z_stream zs{};
  // Adding 16 to the window size of 15 makes zlib write a gzip header and trailer instead of its
  // own.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);  // the bound leaves room for all of it
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Made once, from the descriptor registered when the program started.
const std::string& Compressed() {
  static const std::string gz = [] {
    google::protobuf::FileDescriptorProto file;
    const auto* fd = ::ctl::Request::descriptor()->file();
    fd->CopyTo(&file);
    // CopyTo leaves the JSON names out, so they need this second copy.
    fd->CopyJsonNameTo(&file);
    std::string raw;
    file.SerializeToString(&raw);
    return Gzip(raw);
  }();
  return gz;
}

}  // namespace

const std::string& GetData(const Request* m) { return m ? m->data() : Empty(); }
const std::string& GetData(const Response* m) { return m ? m->data() : Empty(); }

std::pair<const std::string&, std::vector<int>> Descriptor(const Request&) {
  return {Compressed(), {0}};
}
std::pair<const std::string&, std::vector<int>> Descriptor(const Response&) {
  return {Compressed(), {1}};
}

}  // namespace vesk::engines::ctl::ctl
