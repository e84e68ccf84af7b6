// The shared end of the local JSON-RPC protocol: one AF_UNIX sequenced-packet
// socket, JSON-RPC 2.0 frames and their packets.
//
// A frame travels as packets of at most kPacketSize bytes and ends with its
// first packet shorter than that; a frame of a whole number of packets gets
// one blank appended, so its last packet is short.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>

class JsonRpcMessage;

class JsonRpcCommon {
 public:
  static constexpr int kPacketSize = 131072;
  // Largest frame either end takes: 128 packets, 16 MiB, far above the
  // largest message the system sends (a statistics query of some hundred
  // kilobytes). A longer frame is refused and its connection dropped.
  static constexpr size_t kMaxFrameBytes = 128 * size_t(kPacketSize);
  // Longest wait for a peer to take or deliver the next packet of a frame
  // once the frame has begun; a peer that stalls longer fails the transfer.
  static constexpr long kPacketWaitMicros = 1000000;
  // A client may wait longer: a busy server is normal, a stalled client is not.
  static constexpr long kClientPacketWaitMicros = 10000000;
  // Bytes of the path kept in the socket address, and the address length
  // passed to bind and connect.
  static constexpr size_t kPathMax = 107;
  static constexpr socklen_t kAddrLen = 110;

  explicit JsonRpcCommon(const std::string& path);
  virtual ~JsonRpcCommon();
  JsonRpcCommon(const JsonRpcCommon&) = delete;
  JsonRpcCommon& operator=(const JsonRpcCommon&) = delete;

  void setAddr(const std::string& path);
  bool createSocket();
  bool closeSocket();

  virtual bool send(int id, const std::string& body, int fd);
  bool send(int id, const std::string& body);
  bool sendRequest(int id, const std::string& method, const std::string& params);
  bool sendNotification(const std::string& method, const std::string& params);
  bool sendResult(int id, const std::string& result, int fd);
  bool sendError(int id, int code, const std::string& message, int fd);
  bool sendResult(JsonRpcMessage* message, const std::string& result);
  bool sendError(JsonRpcMessage* message, int code, const std::string& text);

  // Time-outs in microseconds.
  bool hasMessage(long timeout, int fd);
  // One whole message, or null; the caller owns it. A time-out of 0 or less
  // takes only what has arrived. A frame longer than maxFrame_ is refused
  // (null, errno EMSGSIZE) after reading no more than that.
  JsonRpcMessage* readMessage(long timeout, int fd);

  // Frame bodies and the frame around them.
  static std::string requestBody(const std::string& method, const std::string& params);
  static std::string resultBody(const std::string& result);
  static std::string errorBody(int code, const std::string& message);
  static std::string frame(int id, const std::string& body);

 protected:
  bool verbose_ = false;
  long packetWait_ = kPacketWaitMicros;
  int packetSize_ = kPacketSize;
  size_t maxFrame_ = kMaxFrameBytes;
  int sockFd_ = -1;
  std::string sockPath_;
  sockaddr_un sockAddr_{};
};
