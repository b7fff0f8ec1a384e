"""Harness for the end-to-end tests and the benchmarks: real peers on free
loopback ports (Dovecot's POP3 server, pop3guard, a plain TCP relay) and a
maildir writer."""
