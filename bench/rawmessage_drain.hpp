// Draining a parsed message, shared by the benches that time the raw message package: a reader
// read to its end, and every leaf body of an entity's part tree.
#pragma once

#include <cstddef>

#include "internal/common/rawmessage/entity.hpp"
#include "internal/common/rawmessage/stream.hpp"

namespace vesk::bench {

// Reads `r` to its end (or first error); the bytes read.
inline size_t DrainReader(common::rawmessage::Reader& r) {
  char buf[32 * 1024];
  size_t n = 0;
  for (;;) {
    auto got = r.Read(buf);
    if (!got) return n;
    n += *got;
  }
}

// Walks every part of `e`, multipart levels included, and drains every leaf body; the bytes read.
inline size_t DrainParts(const common::rawmessage::RawEntity& e) {
  if (auto mr = e.MultipartReader()) {
    size_t n = 0;
    for (;;) {
      auto part = mr->NextPart();
      if (!part) return n;
      n += DrainParts(*part);
    }
  }
  return DrainReader(*e.Body);
}

}  // namespace vesk::bench
