velomar_fuzzer(daemon_port_groups LIBS hipd velsh qvlbasic)
