#include <sys/types.h>
#include <unistd.h>
#include <windows.h>
