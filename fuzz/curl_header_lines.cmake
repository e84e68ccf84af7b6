velomar_fuzzer(curl_header_lines LIBS map2 vncommon qvlbasic)
