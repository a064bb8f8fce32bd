#include "quor/msgpack_writer.h"

#include <cstring>

namespace tessary::quor {

void MsgpackWriter::put_be(uint64_t value, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
    buffer_.push_back(static_cast<uint8_t>(value >> shift));
  }
}

void MsgpackWriter::write_uint(uint64_t value) {
  if (value < 0x80) {
    buffer_.push_back(static_cast<uint8_t>(value));
  } else if (value <= 0xff) {
    buffer_.push_back(0xcc);
    put_be(value, 1);
  } else if (value <= 0xffff) {
    buffer_.push_back(0xcd);
    put_be(value, 2);
  } else if (value <= 0xffffffffu) {
    buffer_.push_back(0xce);
    put_be(value, 4);
  } else {
    buffer_.push_back(0xcf);
    put_be(value, 8);
  }
}

void MsgpackWriter::write_int(int64_t value) {
  if (value >= 0) {
    write_uint(static_cast<uint64_t>(value));
  } else if (value >= -32) {
    buffer_.push_back(static_cast<uint8_t>(value));
  } else if (value >= INT8_MIN) {
    buffer_.push_back(0xd0);
    put_be(static_cast<uint64_t>(value), 1);
  } else if (value >= INT16_MIN) {
    buffer_.push_back(0xd1);
    put_be(static_cast<uint64_t>(value), 2);
  } else if (value >= INT32_MIN) {
    buffer_.push_back(0xd2);
    put_be(static_cast<uint64_t>(value), 4);
  } else {
    buffer_.push_back(0xd3);
    put_be(static_cast<uint64_t>(value), 8);
  }
}

void MsgpackWriter::write_float64(double value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  buffer_.push_back(0xcb);
  put_be(bits, 8);
}

void MsgpackWriter::write_str(std::string_view text) {
  const size_t n = text.size();
  if (n < 32) {
    buffer_.push_back(static_cast<uint8_t>(0xa0 | n));
  } else if (n <= 0xff) {
    buffer_.push_back(0xd9);
    put_be(n, 1);
  } else if (n <= 0xffff) {
    buffer_.push_back(0xda);
    put_be(n, 2);
  } else {
    buffer_.push_back(0xdb);
    put_be(n, 4);
  }
  buffer_.insert(buffer_.end(), text.begin(), text.end());
}

void MsgpackWriter::write_bin(std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  if (n <= 0xff) {
    buffer_.push_back(0xc4);
    put_be(n, 1);
  } else if (n <= 0xffff) {
    buffer_.push_back(0xc5);
    put_be(n, 2);
  } else {
    buffer_.push_back(0xc6);
    put_be(n, 4);
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void MsgpackWriter::write_array_header(uint32_t count) {
  if (count < 16) {
    buffer_.push_back(static_cast<uint8_t>(0x90 | count));
  } else if (count <= 0xffff) {
    buffer_.push_back(0xdc);
    put_be(count, 2);
  } else {
    buffer_.push_back(0xdd);
    put_be(count, 4);
  }
}

void MsgpackWriter::write_map_header(uint32_t count) {
  if (count < 16) {
    buffer_.push_back(static_cast<uint8_t>(0x80 | count));
  } else if (count <= 0xffff) {
    buffer_.push_back(0xde);
    put_be(count, 2);
  } else {
    buffer_.push_back(0xdf);
    put_be(count, 4);
  }
}

}  // namespace tessary::quor
