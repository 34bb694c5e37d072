#include <pthread.h>
#include <sys/syscall.h>
