// Builds nl80211 messages with libmnl for the reply parsers' tests.
#pragma once

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>

#include <cstdint>
#include <string>
#include <vector>

// Builds one generic netlink message inside a zeroed 8192-byte buffer: the constructor writes both
// headers, then chained calls append attributes behind them and grow nlmsg_len. nlh_ and the open
// nests point into buf_'s heap block, which a move carries along but a copy does not, so pass
// objects on by std::move.
class GenlMsg {
 public:
  explicit GenlMsg(uint8_t cmd, uint16_t type = 0x1c) : buf_(8192, 0) {
    nlh_ = mnl_nlmsg_put_header(buf_.data());
    nlh_->nlmsg_type = type;
    auto* g = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh_, sizeof(genlmsghdr)));
    g->cmd = cmd;
  }
  GenlMsg& u8(uint16_t type, uint8_t v) { return raw(type, &v, 1); }
  GenlMsg& u16(uint16_t type, uint16_t v) { return raw(type, &v, 2); }
  GenlMsg& u32(uint16_t type, uint32_t v) { return raw(type, &v, 4); }
  GenlMsg& u64(uint16_t type, uint64_t v) { return raw(type, &v, 8); }
  GenlMsg& str(uint16_t type, const std::string& s) { return raw(type, s.c_str(), s.size() + 1); }
  GenlMsg& bytes(uint16_t type, const std::vector<uint8_t>& b) { return raw(type, b.data(), b.size()); }
  GenlMsg& flag(uint16_t type) { return raw(type, nullptr, 0); }
  GenlMsg& raw(uint16_t type, const void* data, size_t len) {
    // libmnl does no bounds check here, so the whole message must fit in 8192 bytes.
    mnl_attr_put(nlh_, type, len, data);
    return *this;
  }
  GenlMsg& begin(uint16_t type) {
    nests_.push_back(mnl_attr_nest_start(nlh_, type));
    return *this;
  }
  // Closes the innermost open nest, so it needs a begin() before it.
  GenlMsg& end() {
    mnl_attr_nest_end(nlh_, nests_.back());
    nests_.pop_back();
    return *this;
  }
  const nlmsghdr* msg() const { return nlh_; }
  std::vector<uint8_t> wire() const {
    return std::vector<uint8_t>(buf_.begin(), buf_.begin() + nlh_->nlmsg_len);
  }

 private:
  std::vector<uint8_t> buf_;
  nlmsghdr* nlh_;
  std::vector<nlattr*> nests_;
};
