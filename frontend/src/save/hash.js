// FNV-1a over UTF-16 code units, 64 bits as hex: the journal's base hash.
// The 64-bit state is kept as two 32-bit halves in small integers; the prime
// is 2^40 + 0x1b3, so a multiply is the halves times 0x1b3 (with the carry out
// of the low half) plus the low half shifted up by 40 bits.
export function textHash(text) {
  let hi = 0xcbf29ce4 | 0;
  let lo = 0x84222325 | 0;
  for (let i = 0; i < text.length; i++) {
    lo ^= text.charCodeAt(i);
    const carry = (((lo >>> 16) * 0x1b3) + ((((lo & 0xffff) * 0x1b3) >>> 16))) >>> 16;
    hi = (Math.imul(hi, 0x1b3) + carry + (lo << 8)) | 0;
    lo = Math.imul(lo, 0x1b3);
  }
  return (hi >>> 0).toString(16).padStart(8, '0') + (lo >>> 0).toString(16).padStart(8, '0');
}
