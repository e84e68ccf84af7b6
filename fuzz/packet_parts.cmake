velomar_fuzzer(packet_parts LIBS qvlbasic)
