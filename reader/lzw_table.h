// The LZW decoder's string table: the layout of its one block and the reads and writes of its
// parts. Every entry knows its string's length and last characters, so that a string is written
// in place eight characters a step; the prefixes serve the one-character walk. docs/lzw-tables.md
// draws the block and follows codes of a real stream through it.
#pragma once
#include <stdint.h>
#include <stddef.h>
#include <string.h>

#define DECODE_TABLE_ENTRIES 4096
// Bytes of each table entry's tail: the last 1 to 8 characters of its string.
#define DECODE_TAIL_BYTES 8
// The longest string the decoder writes; a string that would be longer ends the decode.
#define DECODE_MAX_STRING 4096

// The block holds the tails of all entries, then their link words (4 bytes each), then their
// prefix codes (2 bytes each), so that one base pointer reaches all three.
#define DECODE_LINKS_AT (DECODE_TABLE_ENTRIES * DECODE_TAIL_BYTES)
#define DECODE_PREFIXES_AT (DECODE_LINKS_AT + DECODE_TABLE_ENTRIES * 4)
#define DECODE_TABLE_BYTES (DECODE_PREFIXES_AT + DECODE_TABLE_ENTRIES * 2)

// The link word: bits 0-12 the string's length (1 to DECODE_MAX_STRING), bit 13 an entry whose
// string is known to be one character repeated, bit 14 the clear and end codes, which the short
// path must not take, bit 15 a root code of the current image, bits 16-27 the jump: the entry whose
// string is this one's less its tail characters. Walking jumps from the end writes a string back
// to front, no stack, no second copy; a string whose jump is known to be one character needs no
// walk: that character is filled in up to its tail.
#define LINK_LENGTH_MASK 0x1FFFu
#define LINK_ONE_CHARACTER_SHIFT 13
#define LINK_ONE_CHARACTER (1u << LINK_ONE_CHARACTER_SHIFT)
#define LINK_SPECIAL 0x4000u
#define LINK_ROOT 0x8000u
#define LINK_JUMP_SHIFT 16

// Entry code's parts; the block is read and written by byte copies, so that no part needs its
// own alignment. The offsets are counted in size_t, so that the scale of the index is the load's
// own addressing and not an instruction of its own.
static inline uint32_t LinkWordOf(const uint8_t* table, uint32_t code) {
    uint32_t link;
    memcpy(&link, table + DECODE_LINKS_AT + (size_t)code * 4, sizeof link);
    return link;
}
// The jump alone, as the walk down a long string reads it: the link word's upper half, loaded by
// itself, so that the walk's chain of loads takes no shift between them. Every jump is an entry
// below 4096 (bits 28-31 of a link word are never set), and so stays inside the table.
static inline uint32_t JumpOf(const uint8_t* table, size_t code) {
    uint16_t jump;
    memcpy(&jump, table + DECODE_LINKS_AT + code * 4 + 2, sizeof jump);
    return jump;
}
static inline void SetLinkWord(uint8_t* table, uint32_t code, uint32_t link) {
    memcpy(table + DECODE_LINKS_AT + (size_t)code * 4, &link, sizeof link);
}
static inline uint64_t TailOf(const uint8_t* table, uint32_t code) {
    uint64_t tail;
    memcpy(&tail, table + (size_t)code * DECODE_TAIL_BYTES, sizeof tail);
    return tail;
}
static inline void SetTail(uint8_t* table, uint32_t code, uint64_t tail) {
    memcpy(table + (size_t)code * DECODE_TAIL_BYTES, &tail, sizeof tail);
}
static inline uint32_t PrefixOf(const uint8_t* table, uint32_t code) {
    uint16_t prefix;
    memcpy(&prefix, table + DECODE_PREFIXES_AT + (size_t)code * 2, sizeof prefix);
    return prefix;
}
static inline void SetPrefix(uint8_t* table, uint32_t code, uint32_t prefix) {
    uint16_t value = (uint16_t)prefix;
    memcpy(table + DECODE_PREFIXES_AT + (size_t)code * 2, &value, sizeof value);
}
