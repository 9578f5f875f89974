// Build-time check of the update-verification key: check_update_key KEY.pem
//
// Exits 0 when the first PEM block of KEY.pem is an Ed25519 public key (SubjectPublicKeyInfo,
// read as the bootstrap reads it) whose 32 bytes are the canonical encoding of a curve point
// that is not of small order. Otherwise prints why and exits 1. A key of small order (the
// points of order 1, 2, 4 and 8) would let signatures verify that its owner never made.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

namespace {

template <auto Free>
struct freer {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using BnPtr = std::unique_ptr<BIGNUM, freer<BN_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, freer<BN_CTX_free>>;
using bioPtr = std::unique_ptr<BIO, freer<BIO_free>>;
using pkeyPtr = std::unique_ptr<EVP_PKEY, freer<EVP_PKEY_free>>;

void freeOpenssl(void* p) { OPENSSL_free(p); }
using OpensslPtr = std::unique_ptr<void, freer<freeOpenssl>>;

using RawKey = std::array<unsigned char, 32>;

// The raw key of the first PEM block, parsed as the bootstrap parses it.
std::optional<RawKey> rawEd25519Key(const std::string& text) {
  bioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  const int read = bio ? PEM_read_bio(bio.get(), &name, &header, &data, &length) : 0;
  OpensslPtr owned[] = {OpensslPtr(name), OpensslPtr(header), OpensslPtr(data)};
  if (read != 1 || length <= 0) return std::nullopt;
  const unsigned char* cursor = data;
  pkeyPtr key(d2i_PUBKEY(nullptr, &cursor, length));
  if (!key || cursor != data + length || EVP_PKEY_is_a(key.get(), "ED25519") != 1)
    return std::nullopt;
  RawKey raw{};
  std::size_t size = raw.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &size) != 1 || size != raw.size())
    return std::nullopt;
  return raw;
}

// Affine arithmetic on edwards25519, -x^2 + y^2 = 1 + d x^2 y^2 over GF(p).
struct curve {
  BnCtxPtr ctx{BN_CTX_new()};
  BnPtr p{BN_new()};
  BnPtr d{BN_new()};
};

struct point {
  BnPtr x{BN_new()};
  BnPtr y{BN_new()};
};

bool makeCurve(curve& c) {
  BnPtr numerator(BN_new()), denominator(BN_new());
  if (!c.ctx || !c.p || !c.d || !numerator || !denominator) return false;
  // p = 2^255 - 19, d = -121665 / 121666.
  return BN_set_bit(c.p.get(), 255) == 1 && BN_sub_word(c.p.get(), 19) == 1 &&
         BN_set_word(numerator.get(), 121665) == 1 &&
         BN_sub(numerator.get(), c.p.get(), numerator.get()) == 1 &&
         BN_set_word(denominator.get(), 121666) == 1 &&
         BN_mod_inverse(denominator.get(), denominator.get(), c.p.get(), c.ctx.get()) &&
         BN_mod_mul(c.d.get(), numerator.get(), denominator.get(), c.p.get(), c.ctx.get()) == 1;
}

// RFC 8032 decoding; false for a non-canonical encoding or a y without a point.
bool decodePoint(curve& c, const RawKey& raw, point& out) {
  RawKey bigEndian;
  for (std::size_t i = 0; i < raw.size(); ++i) bigEndian[i] = raw[raw.size() - 1 - i];
  const bool sign = (bigEndian[0] & 0x80) != 0;
  bigEndian[0] &= 0x7f;
  BnPtr u(BN_new()), v(BN_new()), one(BN_new());
  if (!u || !v || !one || !BN_bin2bn(bigEndian.data(), bigEndian.size(), out.y.get()) ||
      BN_cmp(out.y.get(), c.p.get()) >= 0 || BN_one(one.get()) != 1)
    return false;
  // x^2 = (y^2 - 1) / (d y^2 + 1)
  if (BN_mod_sqr(u.get(), out.y.get(), c.p.get(), c.ctx.get()) != 1 ||
      BN_mod_mul(v.get(), u.get(), c.d.get(), c.p.get(), c.ctx.get()) != 1 ||
      BN_mod_add(v.get(), v.get(), one.get(), c.p.get(), c.ctx.get()) != 1 ||
      BN_mod_sub(u.get(), u.get(), one.get(), c.p.get(), c.ctx.get()) != 1 ||
      !BN_mod_inverse(v.get(), v.get(), c.p.get(), c.ctx.get()) ||
      BN_mod_mul(u.get(), u.get(), v.get(), c.p.get(), c.ctx.get()) != 1)
    return false;
  ERR_set_mark();
  BnPtr x(BN_mod_sqrt(nullptr, u.get(), c.p.get(), c.ctx.get()));
  ERR_pop_to_mark();
  if (!x) return false;
  if (BN_is_zero(x.get()) && sign) return false;
  if (BN_is_odd(x.get()) != sign && BN_sub(x.get(), c.p.get(), x.get()) != 1) return false;
  out.x = std::move(x);
  return true;
}

// P = 2P: x = 2xy / (1 + d x^2 y^2), y = (y^2 + x^2) / (1 - d x^2 y^2).
bool doublePoint(curve& c, point& pt) {
  BnPtr xx(BN_new()), yy(BN_new()), t(BN_new()), one(BN_new()), x(BN_new()), y(BN_new());
  BN_CTX* ctx = c.ctx.get();
  const BIGNUM* p = c.p.get();
  return xx && yy && t && one && x && y && BN_one(one.get()) == 1 &&
         BN_mod_sqr(xx.get(), pt.x.get(), p, ctx) == 1 &&
         BN_mod_sqr(yy.get(), pt.y.get(), p, ctx) == 1 &&
         BN_mod_mul(t.get(), xx.get(), yy.get(), p, ctx) == 1 &&
         BN_mod_mul(t.get(), t.get(), c.d.get(), p, ctx) == 1 &&
         BN_mod_mul(x.get(), pt.x.get(), pt.y.get(), p, ctx) == 1 &&
         BN_mod_add(x.get(), x.get(), x.get(), p, ctx) == 1 &&
         BN_mod_add(y.get(), one.get(), t.get(), p, ctx) == 1 &&
         BN_mod_inverse(y.get(), y.get(), p, ctx) &&
         BN_mod_mul(x.get(), x.get(), y.get(), p, ctx) == 1 &&
         BN_mod_sub(t.get(), one.get(), t.get(), p, ctx) == 1 &&
         BN_mod_inverse(t.get(), t.get(), p, ctx) &&
         BN_mod_add(y.get(), yy.get(), xx.get(), p, ctx) == 1 &&
         BN_mod_mul(y.get(), y.get(), t.get(), p, ctx) == 1 &&
         (pt.x = std::move(x), pt.y = std::move(y), true);
}

// The points of small order are exactly those that 8P sends to the identity (0, 1).
bool smallOrder(curve& c, point pt) {
  for (int i = 0; i < 3; ++i) {
    if (!doublePoint(c, pt)) return true;
  }
  return BN_is_zero(pt.x.get()) && BN_is_one(pt.y.get());
}

int refuse(const char* reason) {
  std::printf("%s\n", reason);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return refuse("usage: check_update_key KEY.pem");
  std::ifstream in(argv[1], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return refuse("cannot read the key file");
  const auto raw = rawEd25519Key(text);
  if (!raw) return refuse("not an Ed25519 public key in PEM form");
  curve c;
  if (!makeCurve(c)) return refuse("cannot compute with the curve");
  point pt;
  if (!decodePoint(c, *raw, pt)) return refuse("not a valid Ed25519 public key");
  if (smallOrder(c, std::move(pt))) return refuse("an Ed25519 public key of small order");
  return 0;
}
