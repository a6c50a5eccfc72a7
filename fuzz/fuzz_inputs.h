// How the save, append and fault targets read their inputs, in one place for the targets and for
// the seed maker, which writes inputs of the same layout. The info and load targets take the
// input as a stream and need none of this.
#pragma once
#include <stdint.h>

// Injected faults the append and fault targets pick: which counted call fails (or cancels).
enum {
    FAULT_NONE = 0,
    FAULT_ALLOC,   // the n-th GlobalAlloc
    FAULT_LOCK,    // the n-th GlobalLock
    FAULT_READ,    // the n-th __hreadEx returns a byte short
    FAULT_WRITE,   // the n-th __hwriteEx fails
    FAULT_CANCEL,  // the n-th PercentProgress answers "cancelled"
    FAULT_KINDS
};

// The save target: a DIB described field by field, then its table and pixels.
//   byte 0      shape: the SAVE_* flags below
//   bytes 1-2   width, little-endian
//   bytes 3-4   height (rows), little-endian; cut so that the rows stay small
//   bytes 5-6   colour count, little-endian, low 9 bits (beyond 256 is refused)
//   byte 7      odd value: bit count, header size, compression or block change, by the flags
//   byte 8      the table entry whose colour is asked to be transparent (beyond it: none's)
//   byte 9      the value of the bits behind each row's last pixel
//   then 3 bytes (red, green, blue) per colour, then pixel values, repeated to fill every row.
// With SAVE_RAW everything behind byte 0 is the DIB block as it stands, a short one too.
#define SAVE_DEPTH_MASK 0x03u  // 0: 1 bit, 1: 4 bits, 2: 8 bits, 3: the odd value
#define SAVE_TOP_DOWN 0x04u    // negative height: rows stored top first
#define SAVE_RAW 0x08u
#define SAVE_FULL_TABLE 0x10u  // biClrUsed 0, which claims the depth's whole table
#define SAVE_ODD_HEADER 0x20u  // a header size other than 40, from SAVE_HEADER_SIZES
#define SAVE_COMPRESSED 0x40u  // biCompression the odd value (1 when that is 0)
#define SAVE_ODD_BLOCK 0x80u   // the block longer or shorter by the odd value, signed
#define SAVE_FIELD_BYTES 10
#define SAVE_HEADER_SIZE_COUNT 8
static const uint32_t SAVE_HEADER_SIZES[SAVE_HEADER_SIZE_COUNT] = {12, 39, 41,  52,
                                                                   56, 64, 108, 124};

// The append target: a stream, then APPEND_OPTION_BYTES option bytes.
//   option 0    the fault: low 3 bits FAULT_* (6, 7: none), high 5 bits the count's high part
//   option 1    the count's low byte: the fault hits call 1 + low + 256 * high
//   option 2    the new image: APPEND_IMAGE_* below
//   option 3    the delay of every frame
#define APPEND_OPTION_BYTES 4
#define APPEND_IMAGE_DEPTH_MASK 0x03u  // 1, 4, 8, 8 bits
#define APPEND_IMAGE_INTERLACED 0x04u
#define APPEND_IMAGE_TRANSPARENT 0x08u
#define APPEND_IMAGE_DIALOG 0x10u  // no progress context: the host's dialog
#define APPEND_IMAGE_SIZE_SHIFT 5  // 3 bits: width 1 + 5 * value, height 1 + 3 * value

// The fault target: nothing but FAULT_OPTION_BYTES option bytes.
//   option 0    the operation, FAULT_OP_* (modulo their count)
//   option 1    low 3 bits the fault, 1 + value modulo 5; high 5 bits the count's high part
//   option 2    the count's low byte, as for the append target
//   option 3    the corpus file, modulo the target's list
//   option 4    FAULT_FRAME_MASK: the frame loaded or saved; then the FAULT_SAVE_* flags
#define FAULT_OPTION_BYTES 5
enum {
    FAULT_OP_LOAD_FILE,
    FAULT_OP_LOAD_MEMORY,
    FAULT_OP_SAVE_FILE,
    FAULT_OP_SAVE_MEMORY,
    FAULT_OP_APPEND_FILE,
    FAULT_OP_APPEND_MEMORY,
    FAULT_OPERATIONS
};
#define FAULT_FRAME_MASK 0x03u
#define FAULT_SAVE_INTERLACED 0x04u
#define FAULT_SAVE_TRANSPARENT 0x08u
#define FAULT_DIALOG 0x10u  // no progress context: the host's dialog

// The fault count both option layouts spell: 1 to 8192.
inline int FaultCountOf(uint8_t highByte, uint8_t lowByte) {
    return 1 + lowByte + 256 * (highByte >> 3);
}
