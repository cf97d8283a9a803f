// Planted for the platform_calls check: the platform layer may call these.
#include <unistd.h>
void allowed(int fd) { ::fsync(fd); }
