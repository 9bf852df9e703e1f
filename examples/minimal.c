/* The smallest iaxkit program: it includes the public header as C99.
 * Run with --selftest from the test suite. */
#include <iaxkit/iaxkit.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "--selftest") == 0) {
        printf("ok\n");
        return 0;
    }
    printf("usage: %s --selftest\n", argv[0]);
    return 0;
}
