/* Holds a module loaded, as a running host holds its plug-ins, until its
 * standard input ends: the installer's test uses it to have a plug-in file
 * in use. Says "loaded" on standard output once the module is in.
 *
 *   hold_module MODULE < pipe
 */
#include <stdio.h>
#include <windows.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: hold_module MODULE\n");
        return 2;
    }
    HMODULE module = LoadLibraryA(argv[1]);
    if (!module) {
        fprintf(stderr, "hold_module: cannot load %s (error %lu)\n", argv[1], GetLastError());
        return 1;
    }
    printf("loaded\n");
    fflush(stdout);
    while (getchar() != EOF) {
    }
    FreeLibrary(module);
    return 0;
}
