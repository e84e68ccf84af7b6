// A hand-written pair, beside statements that keep to the macros.
constexpr const char* kSrc = "protocol/pair";

void refused(int n) {
  if (logger_wouldSend(QVL_LOGLEVEL_INFO, kSrc, __LINE__))
    logger_log(QVL_LOGLEVEL_INFO, kSrc, "refused", "n=%d", n);
  if (hip_rx_log_would_send(QVL_LOGLEVEL_WARN, kSrc, __FILE__, __LINE__)) print_hex(&n, sizeof n);
}

void kept(int n) {
  // logger_log(QVL_LOGLEVEL_INFO, ...) in a comment is not a call.
  QVL_LOGF(QVL_LOGLEVEL_INFO, kSrc, "n=%d", n);
  HIP_RX_LOGF_AS(QVL_LOGLEVEL_WARN, kSrc, "kept", "n=%d", n);
  my_logger_log(n);
}
