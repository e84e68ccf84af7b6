velomar_fuzzer(nl80211_parse LIBS qvlbasic)
