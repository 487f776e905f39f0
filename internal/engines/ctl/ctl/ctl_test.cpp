/*
 * Checks the messages and their compressed descriptor against protoc itself, run as a child
 * process by the Protoc helper. Bytes serialised here are decoded by protoc, and the descriptor
 * that Gunzip unpacks is compared byte for byte with the one protoc writes. Scratch files carry
 * the process id in their names, which keeps test processes running side by side apart.
 */
#include "internal/engines/ctl/ctl/ctl.hpp"

#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

namespace vesk::engines::ctl::ctl {
namespace {

// Inflates through a fixed buffer, one round per 4096 bytes of output. The loop stops at the first
// result other than Z_OK, and only Z_STREAM_END means that the stream was complete.
std::string Gunzip(const std::string& gz) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is the room inflate left unused, so the difference is what this round produced.
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs protoc on ctl.proto with `args`, feeding `input`; its standard output.
std::string Protoc(const std::string& args, const std::string& input = "") {
  const auto in = std::filesystem::temp_directory_path() / fmt::format("ctl-in-{}", getpid());
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the shell opens it.
  std::ofstream(in, std::ios::binary) << input;
  const std::string cmd = fmt::format("'{}' -I '{}' {} ctl.proto < '{}'", VESK_PROTOC,
                                      VESK_CTL_PROTO_DIR, args, in.string());
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // pclose gives the command's wait status, which is 0 only when protoc exited with 0.
    EXPECT_EQ(::pclose(p), 0) << cmd;
  }
  std::filesystem::remove(in);
  return out;
}

TEST(Ctl, RequestWireFormatReadsBackWithProtoc) {
  Request r;
  r.set_data("abc");
  const std::string wire = r.SerializeAsString();
  // 0x0a is field 1 with wire type 2 (1 << 3 | 2) and 0x03 is the length. The literal is split
  // because the letters of "abc" are hex digits and would otherwise join the escape.
  EXPECT_EQ(wire, std::string("\x0a\x03" "abc", 5));
  EXPECT_EQ(Protoc("--decode=ctl.Request", wire), "data: \"abc\"\n");
  Response resp;
  // The explicit length keeps the leading zero byte, which would otherwise end the string.
  resp.set_data(std::string("\0\xff", 2));
  EXPECT_EQ(Protoc("--decode=ctl.Response", resp.SerializeAsString()), "data: \"\\000\\377\"\n");
}

TEST(Ctl, GetDataOfAnAbsentMessageIsEmpty) {
  EXPECT_EQ(GetData(static_cast<const Request*>(nullptr)), "");
  EXPECT_EQ(GetData(static_cast<const Response*>(nullptr)), "");
  Response r;
  r.set_data("x");
  EXPECT_EQ(GetData(&r), "x");
}

TEST(Ctl, DescriptorIsTheGzippedFileDescriptorProtocWrites) {
  const auto set = std::filesystem::temp_directory_path() / fmt::format("ctl-set-{}", getpid());
  Protoc("--descriptor_set_out='" + set.string() + "'");
  google::protobuf::FileDescriptorSet files;
  ASSERT_TRUE(files.ParseFromString(ReadFile(set)));
  std::filesystem::remove(set);
  // protoc leaves imports out of the set unless told to include them, so ctl.proto stands alone
  // here although it imports another file.
  ASSERT_EQ(files.file_size(), 1);
  EXPECT_EQ(files.file(0).name(), "ctl.proto");

  const auto [gz, reqIndex] = Descriptor(Request{});
  const auto [gz2, respIndex] = Descriptor(Response{});
  EXPECT_EQ(reqIndex, std::vector<int>{0});
  EXPECT_EQ(respIndex, std::vector<int>{1});
  // Equal addresses show that both messages share the one cached string.
  EXPECT_EQ(&gz, &gz2);
  ASSERT_EQ(gz.substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(Gunzip(gz), files.file(0).SerializeAsString());

  google::protobuf::FileDescriptorProto mine;
  ASSERT_TRUE(mine.ParseFromString(Gunzip(gz)));
  EXPECT_EQ(mine.package(), "ctl");
  EXPECT_EQ(mine.syntax(), "proto3");
  EXPECT_EQ(mine.dependency(0), "google/protobuf/empty.proto");
  ASSERT_EQ(mine.message_type_size(), 2);
  EXPECT_EQ(mine.message_type(1).field(0).json_name(), "data");
  ASSERT_EQ(mine.service(0).method_size(), 3);
  EXPECT_EQ(mine.service(0).method(2).name(), "DomainList");
  EXPECT_EQ(mine.service(0).method(2).output_type(), ".ctl.Response");
}

}  // namespace
}  // namespace vesk::engines::ctl::ctl
