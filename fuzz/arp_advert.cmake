velomar_fuzzer(arp_advert LIBS qvlbasic)
