// The scripted loopback server shared with the outbound client's tests.
#include "../resilience/fake_upstream.cpp"
