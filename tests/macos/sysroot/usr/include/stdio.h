/* Standard input and output of macOS's C library, as far as libc++'s <cstdio>
 * names it. FILE stays opaque: only pointers to it are used. */
#ifndef ORBIX_SYSROOT_STDIO_H
#define ORBIX_SYSROOT_STDIO_H

#include <stdarg.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __sFILE FILE;
typedef long long fpos_t;

#define EOF (-1)
#define BUFSIZ 1024
#define FILENAME_MAX 1024
#define L_tmpnam 1024
#define TMP_MAX 308915776
#define FOPEN_MAX 20
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#define _IOFBF 0
#define _IOLBF 1
#define _IONBF 2

extern FILE *__stdinp;
extern FILE *__stdoutp;
extern FILE *__stderrp;
#define stdin __stdinp
#define stdout __stdoutp
#define stderr __stderrp

int remove(const char *);
int rename(const char *, const char *);
FILE *tmpfile(void);
char *tmpnam(char *);
int fclose(FILE *);
int fflush(FILE *);
FILE *fopen(const char *, const char *);
FILE *freopen(const char *, const char *, FILE *);
void setbuf(FILE *, char *);
int setvbuf(FILE *, char *, int, size_t);

int fprintf(FILE *, const char *, ...) __attribute__((__format__(__printf__, 2, 3)));
int fscanf(FILE *, const char *, ...) __attribute__((__format__(__scanf__, 2, 3)));
int printf(const char *, ...) __attribute__((__format__(__printf__, 1, 2)));
int scanf(const char *, ...) __attribute__((__format__(__scanf__, 1, 2)));
int snprintf(char *, size_t, const char *, ...) __attribute__((__format__(__printf__, 3, 4)));
int sprintf(char *, const char *, ...) __attribute__((__format__(__printf__, 2, 3)));
int sscanf(const char *, const char *, ...) __attribute__((__format__(__scanf__, 2, 3)));
int vfprintf(FILE *, const char *, va_list) __attribute__((__format__(__printf__, 2, 0)));
int vfscanf(FILE *, const char *, va_list) __attribute__((__format__(__scanf__, 2, 0)));
int vprintf(const char *, va_list) __attribute__((__format__(__printf__, 1, 0)));
int vscanf(const char *, va_list) __attribute__((__format__(__scanf__, 1, 0)));
int vsnprintf(char *, size_t, const char *, va_list) __attribute__((__format__(__printf__, 3, 0)));
int vsprintf(char *, const char *, va_list) __attribute__((__format__(__printf__, 2, 0)));
int vsscanf(const char *, const char *, va_list) __attribute__((__format__(__scanf__, 2, 0)));

int fgetc(FILE *);
char *fgets(char *, int, FILE *);
int fputc(int, FILE *);
int fputs(const char *, FILE *);
int getc(FILE *);
int getchar(void);
int putc(int, FILE *);
int putchar(int);
int puts(const char *);
int ungetc(int, FILE *);
size_t fread(void *, size_t, size_t, FILE *);
size_t fwrite(const void *, size_t, size_t, FILE *);
int fgetpos(FILE *, fpos_t *);
int fseek(FILE *, long, int);
int fsetpos(FILE *, const fpos_t *);
long ftell(FILE *);
void rewind(FILE *);
void clearerr(FILE *);
int feof(FILE *);
int ferror(FILE *);
void perror(const char *);

#ifdef __cplusplus
}
#endif

#endif
