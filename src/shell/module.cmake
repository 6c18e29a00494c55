# The transports that carry the page: the loopback UI server (and, later,
# the desktop window). Not part of vantrel_core: only the executable links it.
vantrel_module(shell DEPS lib common)
