/* libsgiimage: SGI images from C and C++.
 *
 * Every call goes through the SGI module (libSGI.so), loaded by path the way
 * a host application loads it; the module is the only code that reads or
 * writes SGI data. The library is the module's host: it opens the file,
 * drives the module's phases and moves the planes between the module and the
 * caller's memory.
 *
 * Threads: any thread may call any function at any time. The module's host
 * contract allows one call at a time into one instance of the module, so
 * each operation (describe, read, write, test) runs inside an instance of
 * its own (since 1.4): up to sgi_parallel_operations() operations run at
 * once, the first in the module as loaded, the others in further instances
 * of the same file, loaded when operations first overlap and unloaded with
 * the module (sgi_module_unload) or at exit; more wait for one to end. An
 * operation that starts while others run runs on its share of the
 * processors (its calling thread's processor set is narrowed to the share
 * while it runs, and given back before the call returns), so that the
 * module's threads and the library's stay within the machine; one that
 * starts alone has them all. sgi_set_parallel_operations(1) gives the
 * one-at-a-time order of 1.3. The progress, cancel and target callbacks run
 * on the calling thread, inside the operation; they must not call this
 * library.
 * A fork while other threads are inside operations is safe (since 1.2):
 * the library's fork handler waits for every running operation to end, so
 * the child can use the library. A callback must therefore not wait for
 * anything the forking thread holds (a lock, Python's GIL): the fork would
 * wait for the callback and the callback for the fork. Callbacks must not
 * throw (C++); should one throw all the same, the library catches it at the
 * callback, finishes the module's operation and returns SGI_ERR_CALLBACK
 * (since 1.2).
 *
 * Errors: every function that can fail returns an sgi_status. When the
 * caller passes an sgi_error, it also receives the module's own result code
 * (when the module reported the failure), the system's errno (when opening,
 * creating or renaming a file failed) and one line of text saying what
 * failed. */
#ifndef SGIIMAGE_H
#define SGIIMAGE_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(SGIIMAGE_BUILDING)
#define SGIIMAGE_API __declspec(dllexport)
#else
#define SGIIMAGE_API __declspec(dllimport)
#endif
#else
#define SGIIMAGE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version, the one sgi_version() gives (the build checks that
 * the two agree). */
#define SGIIMAGE_VERSION_MAJOR 1
#define SGIIMAGE_VERSION_MINOR 4
#define SGIIMAGE_VERSION_PATCH 0

/* ---- results ---- */

typedef enum sgi_status {
  SGI_OK = 0,
  SGI_ERR_ARGUMENT = 1,     /* a null pointer, an unknown value or a layout that does not fit */
  SGI_ERR_BUFFER_SIZE = 2,  /* the caller's memory is too small for the image */
  SGI_ERR_OPEN = 3,         /* the file cannot be opened or created (see system_error) */
  SGI_ERR_MODULE_LOAD = 4,  /* the module cannot be loaded */
  SGI_ERR_NOT_SGI = 5,      /* the file is not an SGI image */
  SGI_ERR_CORRUPT = 6,      /* an SGI image whose data does not fit the format */
  SGI_ERR_TRUNCATED = 7,    /* the file ends too early */
  SGI_ERR_IO = 8,           /* the system refused to read or write the file */
  SGI_ERR_NO_MEMORY = 9,    /* not enough memory, or the target callback had none */
  SGI_ERR_CANCELLED = 10,   /* the cancel callback asked to stop */
  SGI_ERR_REFUSED = 11,     /* the module refused the image's parameters */
  SGI_ERR_UNSUPPORTED = 12, /* an image the module does not take or describes in a way
                               this library cannot hand over */
  SGI_ERR_MODULE = 13,      /* the module failed with a code this library does not know */
  /* Since 1.2: */
  SGI_ERR_TOO_LARGE = 14,  /* the file or image is larger than the module can take: a file of
                              2 GiB or more, more columns or rows than the module's largest
                              image, more than 32767 planes; the message gives the number and
                              the limit */
  SGI_ERR_BAD_HEADER = 15, /* the header holds a value the format does not allow; the message
                              names the field and its value */
  SGI_ERR_DESCRIPTOR = 16, /* a descriptor a write cannot use: open for appending (O_APPEND),
                              where the header cannot be put at its first byte */
  SGI_ERR_CALLBACK = 17,   /* a callback threw an exception (C++); the library caught it and
                              finished the module's operation */
  /* Since 1.4: */
  SGI_ERR_SAMPLE_RANGE = 18 /* a 16-bit sample above the write's sample_maximum; the message
                               gives the sample, where it lies and the maximum. Python raises
                               ValueError for it */
} sgi_status;

/* The status in words ("the file is not an SGI image"); never null. */
SGIIMAGE_API const char* sgi_status_text(int status);
/* A result code of the module in words; never null. */
SGIIMAGE_API const char* sgi_module_result_text(int module_result);

/* The module's result codes, as error->module_result holds them. Since 1.2. */
enum {
  SGI_RESULT_OK = 0,
  SGI_RESULT_IO_FAILURE = -36,        /* a read or write of the file failed */
  SGI_RESULT_END_OF_FILE = -39,       /* the file ends too early */
  SGI_RESULT_OUT_OF_MEMORY = -108,    /* the module obtained too little memory */
  SGI_RESULT_CANCELLED = -128,        /* the cancel callback asked to stop */
  SGI_RESULT_BAD_PARAMETERS = -30500, /* the module refused the image's parameters */
  SGI_RESULT_CANNOT_READ = -30501     /* not an SGI image, or data that does not fit the format */
};

/* Failures are told in message as "cannot read NAME: WORDS" (or "cannot
 * write NAME: WORDS"), followed by " (result code N)" when the module
 * reported it. The WORDS of a file that cannot be read (since 1.2), one
 * table for every caller:
 *   SGI_ERR_NOT_SGI     "NAME is not an SGI image" (the whole message)
 *   SGI_ERR_TRUNCATED   "truncated: the file is empty"
 *                       "truncated: the file ends inside its header"
 *                       "truncated: the file ends inside its tables"
 *                       "truncated: the file ends inside its data"
 *   SGI_ERR_CORRUPT     "damaged: a packet or offset lies outside the file
 *                       or its row"
 *   SGI_ERR_BAD_HEADER  "unsupported colormap: colormap 3 (an SGI image has
 *                       colormap 0)", and so for "dimension", "sample size:
 *                       bpc" and "storage: storage byte";
 *                       "an empty image: the header gives 0 x 10 pixels and
 *                       1 plane" ("the module describes an empty image: ..."
 *                       when the module described it so)
 *   SGI_ERR_TOO_LARGE   "too large: ..." with the number and the limit: a
 *                       file of 2 GiB or more, more than 30000 x 30000
 *                       pixels, more than 32767 planes
 * A file of 2 GiB or more is refused from its length before the module
 * reads anything, since the module's file positions are 32-bit. */
typedef struct sgi_error {
  sgi_status status;
  int module_result; /* the module's result code (negative), or 0 */
  int system_error;  /* errno of a failed open, create or rename, or of the read or write
                        the module reported failing (SGI_ERR_IO), or 0 */
  char message[256]; /* one line: what failed, and why */
} sgi_error;

/* ---- the module ---- */

typedef struct sgi_module sgi_module;

/* Loads the module at path (null: the default below). It is refused when it
 * carries no property list or exports no entry point of the name the list
 * gives. Unload it only when no call that uses it is running. */
SGIIMAGE_API sgi_status sgi_module_load(const char* path, sgi_module** module, sgi_error* error);
SGIIMAGE_API void sgi_module_unload(sgi_module* module);
SGIIMAGE_API const char* sgi_module_path(const sgi_module* module);

/* The module the library uses when a call passes a null module: libSGI.so
 * beside this library (the build tree's folder, or the installed lib/),
 * else in the folder the module is installed to. The default module is
 * loaded on first use and kept. */
SGIIMAGE_API const char* sgi_default_module_path(void);

/* What the module's property list announces. */
typedef struct sgi_module_properties {
  int max_columns; /* the largest image it takes */
  int max_rows;
  uint32_t modes; /* bit (1u << mode) set for each image mode it handles */
} sgi_module_properties;

/* Fills properties for module (null: the default module). Since 1.1. */
SGIIMAGE_API sgi_status sgi_module_describe(sgi_module* module, sgi_module_properties* properties,
                                            sgi_error* error);

/* ---- images ---- */

enum {
  SGI_MODE_BITMAP = 0, /* since 1.2; one bit a sample, which SGI files do not hold */
  SGI_MODE_GRAY = 1,
  SGI_MODE_RGB = 3,
  SGI_MODE_GRAY16 = 10,
  SGI_MODE_RGB16 = 11
};

/* A mode's name: "bitmap", "gray", "RGB", "gray16", "RGB16", or "unknown";
 * never null. Since 1.2. */
SGIIMAGE_API const char* sgi_mode_name(int mode);

/* The name of an image of mode with planes planes, as sgitool and Python
 * show it: its depth from the mode (gray16 and RGB16 for 16-bit modes), its
 * colours from the planes (the module's mode for any 3-dimensional file is
 * RGB): 1 "gray", 2 "gray + alpha", 3 "RGB", 4 "RGB + alpha", N more than
 * 3 "RGB + N-3 extra planes" ("RGB16 + 2 extra planes" for 5 planes of 16
 * bits); a mode without colours by its name alone. Writes at most size
 * bytes, the terminating zero among them, into text (which may be null when
 * size is 0) and answers the length of the whole name, as snprintf does;
 * 48 bytes always suffice. Since 1.4. */
SGIIMAGE_API size_t sgi_planes_name(int mode, int planes, char* text, size_t size);

enum { SGI_STORAGE_VERBATIM = 0, SGI_STORAGE_RLE = 1 };

/* A file described: the header's fields as the file holds them, then the
 * image as the module describes it. */
typedef struct sgi_info {
  uint16_t magic;
  uint8_t storage; /* 0 verbatim, 1 run-length */
  int8_t bpc;
  uint16_t dimension;
  uint16_t xsize;
  uint16_t ysize;
  uint16_t zsize;
  uint32_t pixmin;
  uint32_t pixmax;
  uint32_t colormap;
  char imagename[80]; /* the header's bytes up to its first zero, at most 79 */
  int64_t file_size;  /* bytes, or -1 when the system cannot tell */

  int mode; /* SGI_MODE_* */
  int columns;
  int rows;
  int depth; /* bits per sample: 8 or 16 */
  int planes;
  int32_t row_stride;     /* bytes from one row of the module's plane to the next */
  int32_t sample_maximum; /* 16-bit images: the largest sample value (the file's pixmax) */
} sgi_info;

/* ---- the header of any file (since 1.2) ---- */

/* The largest image the module takes (its property list announces it; for
 * the default module sgi_module_describe gives the same), the most planes
 * its counts hold, and the longest file its 32-bit positions reach. */
enum { SGI_MAX_COLUMNS = 30000, SGI_MAX_ROWS = 30000, SGI_MAX_PLANES = 32767 };
#define SGI_MAX_FILE_BYTES 2147483647 /* 2 GiB - 1: the module's file positions are 32-bit */

/* The 512-byte header as the file holds it, read by this library alone: the
 * fields are the file's (big-endian numbers converted), whatever their
 * values; those past the end of a short file are 0. */
typedef struct sgi_header {
  uint16_t magic;  /* 474 in an SGI file */
  uint8_t storage; /* 0 verbatim, 1 run-length */
  int8_t bpc;      /* bytes per sample: 1 or 2 */
  uint16_t dimension;
  uint16_t xsize;
  uint16_t ysize;
  uint16_t zsize;
  uint32_t pixmin;
  uint32_t pixmax;
  uint32_t colormap;  /* 0 for an image */
  char imagename[80]; /* the header's bytes up to its first zero, at most 79 */
  int64_t file_size;  /* bytes, or -1 when the system cannot tell (not a regular file) */
  int header_bytes;   /* bytes of the header the file holds: 0 to 512 */
  /* What the fields describe, by dimension (1: one row of one plane; 2: ysize
   * rows of one plane; 3: ysize rows of zsize planes), or 0 when the
   * dimension is not one of these. */
  int columns;
  int rows;
  int planes;
} sgi_header;

/* Reads the header of any file, without the module: header is filled as far
 * as the file holds it, also when the call fails. SGI_OK when every field is
 * one the format allows and the image is one the module can take; else the
 * first fault found, in this order, with its words in error->message:
 * SGI_ERR_OPEN or SGI_ERR_IO (the file cannot be opened or read),
 * SGI_ERR_TRUNCATED (an empty file, or a header cut short),
 * SGI_ERR_NOT_SGI (no magic number), SGI_ERR_BAD_HEADER (storage, bpc,
 * dimension, colormap, or a size of 0), SGI_ERR_TOO_LARGE (a file of 2 GiB
 * or more; more columns or rows than SGI_MAX_COLUMNS x SGI_MAX_ROWS; more
 * than SGI_MAX_PLANES planes). The tables and the data are not looked at.
 * The descriptor is read with pread, its position unchanged. */
SGIIMAGE_API sgi_status sgi_read_header(const char* path, sgi_header* header, sgi_error* error);
SGIIMAGE_API sgi_status sgi_read_header_fd(int fd, sgi_header* header, sgi_error* error);

/* Caller memory for an image: samples of 1 byte (8-bit) or of 2 bytes in the
 * machine's byte order (16-bit), top row first. Interleaved: the samples of
 * a pixel lie side by side (RGBRGB...). Planar: each plane is its own block
 * of rows. A stride of 0 means tightly packed: row_stride = columns * bytes
 * per sample (times planes when interleaved); plane_stride = rows *
 * row_stride. Every byte the layout reaches must lie inside size. */
enum { SGI_INTERLEAVED = 0, SGI_PLANAR = 1 };

typedef struct sgi_pixels {
  void* data;
  size_t size;         /* bytes at data */
  int layout;          /* SGI_INTERLEAVED or SGI_PLANAR */
  size_t row_stride;   /* bytes from one row to the next, or 0 */
  size_t plane_stride; /* planar: bytes from one plane to the next, or 0 */
} sgi_pixels;

/* The bytes a tightly packed image of this size takes; 0 when a dimension is
 * below 1, depth is not 8 or 16, or the count would not fit size_t. */
SGIIMAGE_API size_t sgi_image_bytes(int columns, int rows, int planes, int depth);

/* Callbacks of a read or write; any may be null. */
typedef struct sgi_callbacks {
  void (*progress)(void* user, int32_t done, int32_t total); /* as the module reports */
  int (*cancel)(void* user); /* nonzero: stop, and the call returns SGI_ERR_CANCELLED */
  void* user;
} sgi_callbacks;

/* Files come by path or as an open descriptor that the caller keeps and
 * closes. A descriptor must be seekable; for reading it is read from its
 * first byte, for writing it must be open for writing and is written from
 * its first byte; a regular file is cut to the length written (since 1.2)
 * and a descriptor open for appending is refused. Writing by path writes a
 * new file in the target's folder and puts it in place only when the whole
 * write succeeded, so a failure leaves an existing file as it was; a device
 * or FIFO is written where it is (see sgi_output below). */

/* The quick test: *is_sgi becomes 1 when the module takes the file for an
 * SGI image, 0 when not; then error->module_result holds the module's
 * answer (a file too short for the test answers the end-of-file code).
 * Fails only when the test cannot be made. */
SGIIMAGE_API sgi_status sgi_is_sgi(sgi_module* module, const char* path, int* is_sgi,
                                   sgi_error* error);
SGIIMAGE_API sgi_status sgi_is_sgi_fd(sgi_module* module, int fd, int* is_sgi, sgi_error* error);

/* Describes the file without reading its planes. When the module refuses
 * the image after the quick test, info still holds the header's fields. */
SGIIMAGE_API sgi_status sgi_describe(sgi_module* module, const char* path, sgi_info* info,
                                     sgi_error* error);
SGIIMAGE_API sgi_status sgi_describe_fd(sgi_module* module, int fd, sgi_info* info,
                                        sgi_error* error);

/* Reads the whole image into target. 16-bit samples are the file's values,
 * unscaled. info, when not null, receives the description (also on
 * SGI_ERR_BUFFER_SIZE, so the caller can size its memory). */
SGIIMAGE_API sgi_status sgi_read(sgi_module* module, const char* path, const sgi_pixels* target,
                                 sgi_info* info, const sgi_callbacks* callbacks, sgi_error* error);
SGIIMAGE_API sgi_status sgi_read_fd(sgi_module* module, int fd, const sgi_pixels* target,
                                    sgi_info* info, const sgi_callbacks* callbacks,
                                    sgi_error* error);

/* Reads the whole image in one pass over the file: choose is called once the
 * module has described the image and before any plane is decoded; it fills
 * target (for instance with memory it allocates for the image) and answers
 * 0, or answers nonzero to stop the read with SGI_ERR_NO_MEMORY. */
typedef int (*sgi_choose_target)(void* user, const sgi_info* info, sgi_pixels* target);
SGIIMAGE_API sgi_status sgi_read_with(sgi_module* module, const char* path,
                                      sgi_choose_target choose, void* choose_user, sgi_info* info,
                                      const sgi_callbacks* callbacks, sgi_error* error);
SGIIMAGE_API sgi_status sgi_read_with_fd(sgi_module* module, int fd, sgi_choose_target choose,
                                         void* choose_user, sgi_info* info,
                                         const sgi_callbacks* callbacks, sgi_error* error);

/* Reads the whole image without a copy: visit receives each plane where the
 * module decoded it, rows of row_stride bytes (info->row_stride), top row
 * first, 16-bit samples in the machine's byte order; the memory is the
 * module's and valid only during the call. visit answers 0 to go on, or
 * nonzero to stop the read with SGI_ERR_CANCELLED. */
typedef int (*sgi_plane_visitor)(void* user, const sgi_info* info, int plane, const void* data,
                                 size_t row_stride);
SGIIMAGE_API sgi_status sgi_read_planes(sgi_module* module, const char* path,
                                        sgi_plane_visitor visit, void* visit_user, sgi_info* info,
                                        const sgi_callbacks* callbacks, sgi_error* error);
SGIIMAGE_API sgi_status sgi_read_planes_fd(sgi_module* module, int fd, sgi_plane_visitor visit,
                                           void* visit_user, sgi_info* info,
                                           const sgi_callbacks* callbacks, sgi_error* error);

/* ---- memory (since 1.2) ---- */

/* Every read and write takes its memory only when it fits under a limit,
 * worked out from the header (or the image to write) before anything is
 * obtained; one that would not fit is refused with SGI_ERR_TOO_LARGE and
 * the words "too large: W x H x PLANES needs N MiB, the limit is M MiB".
 * What counts: the module's plane buffer; for a run-length file its tables
 * and its packed data as the module holds it (a block of windows of at most
 * 4 MiB where every plane's rows lie in the file in ascending order and
 * reading them so costs about one read of the data, as in files this
 * library writes; else, as for rows interleaved across the planes, the
 * whole packed data, loaded at once); for a read into memory (sgi_read,
 * sgi_read_with) the image itself; for a run-length write, its tables and
 * one plane's room for packed rows (two bytes a sample, for 16 bits four),
 * reused for every plane. A description counts what the module's start
 * phase takes (the plane buffer, tables and packed data); sgi_read_planes
 * does not count the image. The limit is the call's own (max_memory in the
 * options), else the process's, else the default: half the machine's
 * physical memory, at most 4 GiB. SGI_NO_MEMORY_LIMIT means none. */
#define SGI_NO_MEMORY_LIMIT SIZE_MAX

/* Half the machine's physical memory, at most 4 GiB. */
SGIIMAGE_API size_t sgi_default_memory_limit(void);
/* The process's limit for every call that gives none: bytes, 0 for the
 * default, or SGI_NO_MEMORY_LIMIT. Any thread, any time; calls already
 * running keep theirs. */
SGIIMAGE_API void sgi_set_memory_limit(size_t bytes);
/* The process's limit in force, in bytes (SGI_NO_MEMORY_LIMIT: none). */
SGIIMAGE_API size_t sgi_memory_limit(void);
/* bytes in words as the limit's refusal gives them ("4 GiB", "13.4 MiB",
 * "900 B": the largest binary unit that leaves at least 1, one decimal
 * unless whole), into text as snprintf would; the length of the words. */
SGIIMAGE_API size_t sgi_memory_text(uint64_t bytes, char* text, size_t size);

/* The memory a read of the file whose header this is takes at most from the
 * limit: the module's plane buffer, for a run-length file its tables and
 * its whole packed data (at most the file: 2 GiB when its length is
 * unknown), and with with_image nonzero the image itself in the caller's
 * memory (as sgi_read and sgi_read_with take it). 0 when the header
 * describes no image. Since 1.2. */
SGIIMAGE_API uint64_t sgi_read_needs(const sgi_header* header, int with_image);
/* The same for the file open on fd whose header this is (as
 * sgi_read_header_fd read it), as a read of that file will take it: a
 * run-length file's packed data is counted as the module will hold it, its
 * block of windows where the layout takes them, found from the file's
 * start table (read with pread, the position unchanged), else the whole.
 * What the library's own reads of the file check against the limit. Since
 * 1.3. */
SGIIMAGE_API uint64_t sgi_read_needs_fd(int fd, const sgi_header* header, int with_image);

/* The memory a write of a columns x rows x planes image of bytes_per_sample
 * (1 or 2) takes from the limit besides the caller's image: the module's
 * plane buffer, and with run_length nonzero its tables and one plane's room
 * for packed rows, reused for every plane. Since 1.3. */
SGIIMAGE_API uint64_t sgi_write_needs(uint64_t columns, uint64_t rows, uint64_t planes,
                                      uint64_t bytes_per_sample, int run_length);

/* ---- strict reads (since 1.4) ---- */

/* The module reads run-length files tolerantly: a row whose packets do not
 * fit it is repaired (a packet's surplus ignored, missing samples zero) and
 * the read succeeds. A strict read also tells which rows were repaired and
 * how; it takes the same planes. A row whose packets give exactly its width
 * is whole, whether or not a terminator follows. What a repair was: */
enum {
  SGI_REPAIR_NONE = 0,
  SGI_REPAIR_PACKET_PAST_ROW = 1, /* a packet runs past the row's width; its surplus ignored */
  SGI_REPAIR_ROW_SHORT = 2,       /* the row's packets end before its width; the rest is 0 */
  SGI_REPAIR_PAST_LENGTH = 3,     /* the row's packets take bytes past its length entry */
  SGI_REPAIR_OUTSIDE_FILE = 4     /* the row's length entry reaches past the end of the file */
};

/* A repair in words ("a packet runs past the row's width"); never null. */
SGIIMAGE_API const char* sgi_repair_text(int repair);

/* What a strict read found. Filled by a read whose options point at one;
 * all zero (first_plane and first_row -1) for a file no row of which was
 * repaired, and for a verbatim file. The first repair is that of the lowest
 * plane, and in it of the topmost row (rows counted from the top, as the
 * planes are handed over); each repaired row counts once, by its first
 * repair. A read that fails leaves what the planes before the failure
 * gave. */
typedef struct sgi_repairs {
  uint64_t rows;    /* rows repaired */
  int first_plane;  /* the first repaired row's plane, or -1 */
  int first_row;    /* its row from the top, or -1 */
  int first_repair; /* SGI_REPAIR_* */
} sgi_repairs;

/* A read's options; a null pointer means all zero. Start from all zero. */
typedef struct sgi_read_options {
  size_t max_memory;    /* bytes the read may take; 0: the process's limit;
                           SGI_NO_MEMORY_LIMIT: none */
  sgi_repairs* repairs; /* since 1.4: not null: a strict read, which fills it. A strict
                           read of a run-length file loads all of its packed data at once
                           and counts it against the limit */
  void* reserved[3];    /* null: room for options to come */
} sgi_read_options;

/* As sgi_read, sgi_read_with and sgi_read_planes (and their _fd forms),
 * with options. */
SGIIMAGE_API sgi_status sgi_read_ex(sgi_module* module, const char* path, const sgi_pixels* target,
                                    sgi_info* info, const sgi_read_options* options,
                                    const sgi_callbacks* callbacks, sgi_error* error);
SGIIMAGE_API sgi_status sgi_read_ex_fd(sgi_module* module, int fd, const sgi_pixels* target,
                                       sgi_info* info, const sgi_read_options* options,
                                       const sgi_callbacks* callbacks, sgi_error* error);
SGIIMAGE_API sgi_status sgi_read_with_ex(sgi_module* module, const char* path,
                                         sgi_choose_target choose, void* choose_user,
                                         sgi_info* info, const sgi_read_options* options,
                                         const sgi_callbacks* callbacks, sgi_error* error);
SGIIMAGE_API sgi_status sgi_read_with_ex_fd(sgi_module* module, int fd, sgi_choose_target choose,
                                            void* choose_user, sgi_info* info,
                                            const sgi_read_options* options,
                                            const sgi_callbacks* callbacks, sgi_error* error);
SGIIMAGE_API sgi_status sgi_read_planes_ex(sgi_module* module, const char* path,
                                           sgi_plane_visitor visit, void* visit_user,
                                           sgi_info* info, const sgi_read_options* options,
                                           const sgi_callbacks* callbacks, sgi_error* error);
SGIIMAGE_API sgi_status sgi_read_planes_ex_fd(sgi_module* module, int fd, sgi_plane_visitor visit,
                                              void* visit_user, sgi_info* info,
                                              const sgi_read_options* options,
                                              const sgi_callbacks* callbacks, sgi_error* error);

/* An image to write from caller memory. 16-bit samples run from 0 to
 * sample_maximum (0 means 65535). Since 1.4 the library asks the module
 * to store 16-bit samples as they are (see the README's host extensions),
 * so every sample reads back exactly as written, and sample_maximum is
 * stored as the header's pixmax (a reader gives it as sample_maximum); a
 * sample above sample_maximum refuses the write with SGI_ERR_SAMPLE_RANGE:
 * from memory before anything is written, from a fill callback when the
 * plane that holds it is filled (a write by path then leaves nothing).
 * Before 1.4 the samples went through the module's host range of 0 to
 * 32768 and read back within 1 (sgi_stored_sample16_host_range). */
typedef struct sgi_image {
  int columns;
  int rows;
  int planes;
  int depth; /* 8 or 16 */
  uint32_t sample_maximum;
  sgi_pixels pixels; /* only read from */
} sgi_image;

/* The 16-bit value a write stores in the file for a sample of value in
 * 0..sample_maximum (0 means 65535): since 1.4 the value itself (a value
 * above sample_maximum, which a write refuses, gives sample_maximum).
 * Since 1.2. */
SGIIMAGE_API uint16_t sgi_stored_sample16(uint32_t value, uint32_t sample_maximum);

/* How many of count samples (range 0..sample_maximum, as above) a write
 * will not store as they are: since 1.4 the samples above sample_maximum
 * alone, which the write refuses; 0 for every image a write takes.
 * Since 1.2. */
SGIIMAGE_API size_t sgi_count_changed16(const uint16_t* samples, size_t count,
                                        uint32_t sample_maximum);

/* The same for a host on the module's host range (one that does not ask to
 * store samples as they are), as the library wrote before 1.4: a sample v
 * in 0..sample_maximum is handed over as h = (v * 32768 + sample_maximum /
 * 2) / sample_maximum and stored as (h * 65535 + 16384) >> 15, larger
 * values counting as sample_maximum; it reads back as (s * sample_maximum
 * + 32767) / 65535 and counts when that is not v (samples above
 * sample_maximum always count). Since 1.4. */
SGIIMAGE_API uint16_t sgi_stored_sample16_host_range(uint32_t value, uint32_t sample_maximum);
SGIIMAGE_API size_t sgi_count_changed16_host_range(const uint16_t* samples, size_t count,
                                                   uint32_t sample_maximum);

/* Writes image as an SGI file, storage SGI_STORAGE_VERBATIM or SGI_STORAGE_RLE. */
SGIIMAGE_API sgi_status sgi_write(sgi_module* module, const char* path, const sgi_image* image,
                                  int storage, const sgi_callbacks* callbacks, sgi_error* error);
SGIIMAGE_API sgi_status sgi_write_fd(sgi_module* module, int fd, const sgi_image* image,
                                     int storage, const sgi_callbacks* callbacks, sgi_error* error);

/* Writes an image whose planes the caller fills on request: fill is called
 * once for each plane the module asks for, with the module's buffer of
 * image->rows rows of row_stride bytes, top row first, to be filled with
 * image->columns samples a row in the range image->sample_maximum gives
 * (16-bit samples are then handed over as sgi_write hands them).
 * image->pixels is not used. fill answers 0 to go on, or nonzero to stop
 * the write with SGI_ERR_CANCELLED. Since 1.1. */
typedef int (*sgi_plane_source)(void* user, int plane, void* data, size_t row_stride);
SGIIMAGE_API sgi_status sgi_write_planes(sgi_module* module, const char* path,
                                         const sgi_image* image, sgi_plane_source fill,
                                         void* fill_user, int storage,
                                         const sgi_callbacks* callbacks, sgi_error* error);
SGIIMAGE_API sgi_status sgi_write_planes_fd(sgi_module* module, int fd, const sgi_image* image,
                                            sgi_plane_source fill, void* fill_user, int storage,
                                            const sgi_callbacks* callbacks, sgi_error* error);

/* ---- writes with options (since 1.2) ---- */

enum {
  SGI_WRITE_SYNC = 1u,      /* the file reaches the disk (fsync) before the call returns; by
                               path, the folder's entry too */
  SGI_WRITE_NO_CLOBBER = 2u /* by path: refuse (SGI_ERR_OPEN, EEXIST) when the target exists,
                               or the path is a link to nothing (nothing is made) */
};

/* A write's options; a null pointer means all zero. Start from all zero
 * (sgi_write_options o = {0}, or designated fields) so that fields added
 * later keep their default. */
typedef struct sgi_write_options {
  int storage;           /* SGI_STORAGE_VERBATIM or SGI_STORAGE_RLE */
  const char* imagename; /* the name the header stores, up to its zero: at most 79 bytes
                            (since 1.4 a longer one refuses the write with
                            SGI_ERR_ARGUMENT, where before it was cut); null: an empty
                            name (since 1.4; before, the module's own text) */
  unsigned flags;        /* SGI_WRITE_* */
  size_t max_memory;     /* since 1.2: the most memory the write may take, as
                            sgi_read_options's; 0: the process's limit */
  void* reserved[3];     /* null: room for options to come */
} sgi_write_options;

/* As sgi_write, sgi_write_fd, sgi_write_planes and sgi_write_planes_fd, with
 * the options in place of storage. Every write, old and new:
 * - by path, goes through sgi_output below (links followed, the old file's
 *   permission bits kept, nothing left behind on failure);
 * - to a descriptor, refuses one open for appending with SGI_ERR_DESCRIPTOR
 *   before anything is written, writes from the first byte and cuts a
 *   regular file to the length written;
 * - refuses an image whose verbatim file would take 2 GiB or more with
 *   SGI_ERR_TOO_LARGE before anything is written or any plane asked for.
 * The image name is put into the header the module wrote before the file is
 * put in place. */
SGIIMAGE_API sgi_status sgi_write_ex(sgi_module* module, const char* path, const sgi_image* image,
                                     const sgi_write_options* options,
                                     const sgi_callbacks* callbacks, sgi_error* error);
SGIIMAGE_API sgi_status sgi_write_ex_fd(sgi_module* module, int fd, const sgi_image* image,
                                        const sgi_write_options* options,
                                        const sgi_callbacks* callbacks, sgi_error* error);
SGIIMAGE_API sgi_status sgi_write_planes_ex(sgi_module* module, const char* path,
                                            const sgi_image* image, sgi_plane_source fill,
                                            void* fill_user, const sgi_write_options* options,
                                            const sgi_callbacks* callbacks, sgi_error* error);
SGIIMAGE_API sgi_status sgi_write_planes_ex_fd(sgi_module* module, int fd, const sgi_image* image,
                                               sgi_plane_source fill, void* fill_user,
                                               const sgi_write_options* options,
                                               const sgi_callbacks* callbacks, sgi_error* error);

/* Whether a write of image with these options would be taken, from its
 * size, depth, planes and the options alone (image->pixels is not used),
 * before the caller makes its samples: SGI_OK, or the status and words the
 * write would refuse it with (SGI_ERR_TOO_LARGE for more than the module
 * takes or a file of 2 GiB or more, SGI_ERR_ARGUMENT, SGI_ERR_UNSUPPORTED).
 * Nothing is opened or written. */
SGIIMAGE_API sgi_status sgi_write_check(sgi_module* module, const sgi_image* image,
                                        const sgi_write_options* options, sgi_error* error);

/* ---- output files (since 1.2) ---- */

/* An output file by path, of any format: the caller writes the new file's
 * bytes to sgi_output_fd, then commits it, which puts it in place of the
 * target in one step (rename), or discards it. Until the commit an existing
 * target stays as it was.
 *
 * The target is the file the path finally names: each symbolic link along
 * the way is followed (a relative one from its own folder), so the link is
 * kept and the file it names is replaced or, for a dangling link, created;
 * a loop of links is refused (ELOOP). A path that names a folder is refused.
 * The new file is made in the target's folder as an unnamed file (O_TMPFILE)
 * where the file system has them, so that nothing is left behind even when
 * the process is killed; else under a hidden name
 * (".NAME.sgiimage-PID-START-BOOT-HOST-XXXXXX": the writing process's pid,
 * start time and boot, a mark of its machine and pid namespace, NAME cut to
 * keep the name within 255 bytes) that sgi_output_discard_all removes, and
 * that a later output in the same folder removes once that process has
 * gone (since 1.3: only names of that pattern and of this machine and
 * namespace, regular files of the same user, never through a link). A new
 * file gets the permission bits a new file gets (0666 less the umask).
 *
 * An existing file is replaced as cp replaces it (since 1.3): one the user
 * may not write is refused (SGI_ERR_OPEN, EACCES) and stays as it was,
 * whatever the folder allows. The new file takes its owner, group and
 * permission bits and is renamed over it in one step; where that would lose
 * something (the file has other hard links, or the user may not give the
 * new file its owner or group) or cannot be done (the folder may not be
 * written, its sticky bit keeps the file), the complete new file is written
 * over the existing file's own inode at the commit, as cp does (a failure
 * part way through that copy leaves the file partly written). */
typedef struct sgi_output sgi_output;

/* flags: SGI_WRITE_SYNC, SGI_WRITE_NO_CLOBBER (the target existing when
 * the output is opened, or made meanwhile and found at the commit: EEXIST).
 *
 * A target that exists and is no regular file is written where it is, never
 * replaced, removed or made again (since 1.2): a device or FIFO is opened
 * for writing (O_WRONLY | O_TRUNC, as a plain copy opens it; opening a FIFO
 * waits until it has a reader). One that can seek (a disk, the null device)
 * is sgi_output_fd itself; one that cannot (a FIFO, a terminal) gets an
 * unnamed spool file as sgi_output_fd, in $TMPDIR or /tmp, which the commit
 * copies out to it from its first byte (a reader that has gone fails the
 * commit with EPIPE, and no SIGPIPE is left for the process). The commit
 * then closes it (after fsync with SGI_WRITE_SYNC); a discard closes it
 * without writing. A socket is refused (ENXIO). sgi_output_target names
 * it. The wait for a FIFO's reader and for room in it (since 1.3) ends when
 * a signal the process handles interrupts it: the open or commit returns
 * SGI_ERR_CANCELLED with system_error EINTR (a program whose handler only
 * notes the signal sees it at once, even one whose handlers restart the
 * calls they interrupt). */
SGIIMAGE_API sgi_status sgi_output_open(const char* path, unsigned flags, sgi_output** out,
                                        sgi_error* error);
/* As sgi_output_open; with callbacks whose cancel is not null, a FIFO's
 * waits ask it (at least every 100 ms, and on every signal) instead and
 * end with SGI_ERR_CANCELLED when it answers nonzero; a signal alone does
 * not end them then. The callbacks are kept until the commit or discard;
 * progress is not used. Since 1.3. */
SGIIMAGE_API sgi_status sgi_output_open_ex(const char* path, unsigned flags,
                                           const sgi_callbacks* callbacks, sgi_output** out,
                                           sgi_error* error);
/* The descriptor to write to (3 or above, close-on-exec); the output keeps
 * and closes it. */
SGIIMAGE_API int sgi_output_fd(const sgi_output* out);
/* The target, with the links followed: the file the commit replaces. */
SGIIMAGE_API const char* sgi_output_target(const sgi_output* out);
/* Puts the file in place of the target; frees out either way (on failure
 * nothing is left behind and the target is as it was). */
SGIIMAGE_API sgi_status sgi_output_commit(sgi_output* out, sgi_error* error);
/* Removes the new file and frees out. */
SGIIMAGE_API void sgi_output_discard(sgi_output* out);
/* Async-signal-safe, for a program's signal handler before it ends: removes
 * the hidden file of every output still open (unnamed files need nothing).
 * The outputs themselves must not be used afterwards except to discard. */
SGIIMAGE_API void sgi_output_discard_all(void);

/* ---- the library's threads (since 1.3) ---- */

/* A read into the caller's memory and a write from it move the samples
 * between the module's planes and the caller's layout (interleaving them,
 * or picking each plane out of interleaved pixels) on a few threads of the
 * library's own, in bands of rows; the module's own workers are another
 * matter (the SGI_THREADS environment variable caps those, and this library
 * does not read it). The library's threads start inside an operation, only
 * for an image large enough to gain from them, and are joined before it
 * returns, so none runs between operations (nor across a fork); they touch
 * only the operation's memory, never the module or a callback. The bytes
 * are the same at any count.
 *
 * sgi_set_copy_threads sets the most threads these copies use, the calling
 * thread included: 1 runs them on the calling thread alone; 0 (the default)
 * lets the processors the process may run on decide. Any thread, any time;
 * operations already running keep theirs. At most SGI_MAX_COPY_THREADS are
 * used: a copy runs at the speed of memory, which a few threads fill. */
enum { SGI_MAX_COPY_THREADS = 8 };
SGIIMAGE_API void sgi_set_copy_threads(int threads);
/* The most threads the copies of an operation started now would use. */
SGIIMAGE_API int sgi_copy_threads(void);

/* ---- several operations at once (since 1.4) ---- */

/* sgi_set_parallel_operations sets how many operations may run at the same
 * time in the process, across every module: 1 runs them one after another;
 * 0 (the default) the processors the process may run on. At most
 * SGI_MAX_PARALLEL_OPERATIONS. Each runs in a module instance of its own;
 * an instance that cannot be loaded leaves its module one operation at a
 * time. The memory limit (sgi_set_memory_limit) holds across them: an
 * operation whose memory would take the running ones past it waits for
 * them. Any thread, any time; operations already running carry on. */
enum { SGI_MAX_PARALLEL_OPERATIONS = 32 };
SGIIMAGE_API void sgi_set_parallel_operations(int operations);
/* How many operations may run at once now. */
SGIIMAGE_API int sgi_parallel_operations(void);

/* "1.4.0" */
SGIIMAGE_API const char* sgi_version(void);

#ifdef __cplusplus
}
#endif

#endif /* SGIIMAGE_H */
