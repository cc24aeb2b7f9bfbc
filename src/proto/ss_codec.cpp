/*
 * Turns a password into a master key, derives a subkey from that key and a salt, and seals or
 * opens a stream of chunks with the subkey. A chunk is a sealed two-byte length followed by a
 * sealed payload; each of the two takes the next nonce, so blocks must be handled in order and
 * once only. SsSealer queues chunks that the caller sends and then drops with consume(). SsOpener
 * is fed through space() and commit(), takes the salt at the head of the stream, checks it against
 * an SsSaltHistory, and then opens lengths and payloads. Both need a successful init() first.
 */
#include "proto/ss_codec.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace quillon {
namespace {

constexpr std::size_t md5_size = 16;
// A sealed length as it travels: two bytes and their tag.
constexpr std::size_t length_block = 2 + ss_tag_size;

const unsigned char* u8(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }

bool supported_key_length(std::size_t n) { return n == 16 || n == 32; }

}  // namespace

Result<SsMethod> ss_method(std::string_view method) {
    // Both AES variants share one SsCipher value; the key length tells them apart.
    if (method == "aes-128-gcm") return SsMethod{SsCipher::aes_gcm, 16};
    if (method == "aes-256-gcm") return SsMethod{SsCipher::aes_gcm, 32};
    if (method == "chacha20-ietf-poly1305") return SsMethod{SsCipher::chacha20_poly1305, 32};
    return Error::unsupported("ss method " + std::string(method) +
                              " unsupported (use aes-*-gcm or chacha20-ietf-poly1305)");
}

Result<std::size_t> ss_key_length(std::string_view method) {
    Result<SsMethod> m = ss_method(method);
    if (!m) return m.take_error();
    return m->key_length;
}

SecretBytes ss_master_key(std::string_view password, std::size_t key_length) {
    // Fetched once: EVP_md5() is looked up by name in every digest it is given to.
    static const EVP_MD* const md5 = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
        // The digest is kept for the life of the process, so it is never freed.
        return fetched != nullptr ? fetched : EVP_md5();
    }();
    SecretBytes key;
    // Whole digests are appended before the final resize, so the key can overshoot by up to 15
    // bytes; the extra room keeps it from being reallocated while it grows.
    key.reserve(key_length + md5_size);
    // D(i-1) || password, rebuilt for each round in storage that is wiped as well.
    SecretBytes input;
    input.reserve(md5_size + password.size());
    unsigned char digest[md5_size];
    unsigned int digest_len = 0;
    while (key.size() < key_length) {
        // digest_len is 0 in the first round, so that round hashes the password alone. A 16-byte
        // key takes one round, a 32-byte key two.
        input.assign(reinterpret_cast<const std::byte*>(digest),
                     reinterpret_cast<const std::byte*>(digest) + digest_len);
        const auto* pw = reinterpret_cast<const std::byte*>(password.data());
        input.insert(input.end(), pw, pw + password.size());
        EVP_Digest(input.data(), input.size(), digest, &digest_len, md5, nullptr);
        key.insert(key.end(), reinterpret_cast<const std::byte*>(digest),
                   reinterpret_cast<const std::byte*>(digest) + digest_len);
    }
    // The digest holds key bytes on the plain stack, outside the storage that wipes itself.
    OPENSSL_cleanse(digest, sizeof digest);
    key.resize(key_length);
    return key;
}

namespace {

// HMAC-SHA1 with its digest set once: every use copies this context and keys the copy, since
// looking the digest up by name (as each new context or HKDF derivation does) costs more than
// the MAC itself.
EVP_MAC_CTX* hmac_sha1_template() {
    // A local static is set up once even when several threads arrive together. A failed setup is
    // kept as null, and hmac_sha1 then returns false each time.
    static EVP_MAC_CTX* const prepared = [] {
        EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        EVP_MAC_CTX* ctx = hmac != nullptr ? EVP_MAC_CTX_new(hmac) : nullptr;
        EVP_MAC_free(hmac);  // the context holds its own reference
        // The parameter takes a pointer to non-const characters, hence the array; size 0 lets
        // OpenSSL measure the string.
        char digest[] = "SHA1";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_end(),
        };
        if (ctx != nullptr && EVP_MAC_CTX_set_params(ctx, params) != 1) {
            EVP_MAC_CTX_free(ctx);
            ctx = nullptr;
        }
        return ctx;
    }();
    return prepared;
}

constexpr std::size_t sha1_size = 20;

// HMAC-SHA1(key, first || second || third) into `out`.
bool hmac_sha1(std::span<const unsigned char> key, std::span<const unsigned char> first,
               std::span<const unsigned char> second, std::span<const unsigned char> third, unsigned char* out) {
    // The shared context is duplicated and never keyed itself, so one call's key cannot reach
    // another.
    EVP_MAC_CTX* const prepared = hmac_sha1_template();
    EVP_MAC_CTX* ctx = prepared != nullptr ? EVP_MAC_CTX_dup(prepared) : nullptr;
    if (ctx == nullptr) return false;
    std::size_t written = 0;
    // `out` may be the same memory as an input: everything is absorbed by the updates before the
    // final step writes. ss_subkey relies on this when it feeds `block` back in.
    const bool ok = EVP_MAC_init(ctx, key.data(), key.size(), nullptr) == 1 &&
                    EVP_MAC_update(ctx, first.data(), first.size()) == 1 &&
                    EVP_MAC_update(ctx, second.data(), second.size()) == 1 &&
                    EVP_MAC_update(ctx, third.data(), third.size()) == 1 &&
                    EVP_MAC_final(ctx, out, &written, sha1_size) == 1 && written == sha1_size;
    EVP_MAC_CTX_free(ctx);
    return ok;
}

}  // namespace

// HKDF-SHA1 (RFC 5869) with the info "ss-subkey".
SecretBytes ss_subkey(std::span<const std::byte> master_key, std::span<const std::byte> salt) {
    // Spelled out as characters so that no terminating zero becomes part of the info.
    static constexpr unsigned char info[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};
    const std::span<const unsigned char> none;
    unsigned char prk[sha1_size];
    unsigned char block[sha1_size];
    SecretBytes out(master_key.size());
    // The extract step: the salt is the HMAC key and the master key the message. The block counter
    // is a single byte, which limits the output to 255 blocks of 20 bytes.
    bool ok = out.size() <= 255 * sha1_size &&
              hmac_sha1({u8(salt.data()), salt.size()}, {u8(master_key.data()), master_key.size()}, none, none, prk);
    std::size_t done = 0;
    std::size_t previous = 0;  // bytes of `block` that go into the next one (none for the first)
    // The expand step, each block chained to the one before. For a 32-byte subkey the first block
    // gives 20 bytes and the second the remaining 12.
    for (unsigned char i = 1; ok && done < out.size(); ++i) {
        const unsigned char counter[] = {i};
        ok = hmac_sha1(prk, {block, previous}, info, counter, block);
        const std::size_t n = std::min(sha1_size, out.size() - done);
        if (ok) std::memcpy(out.data() + done, block, n);
        done += n;
        previous = sha1_size;
    }
    OPENSSL_cleanse(prk, sizeof prk);
    OPENSSL_cleanse(block, sizeof block);
    // An empty result is the only sign of failure, so callers must test for it.
    if (!ok) return {};
    return out;
}

// ---- SsSaltHistory ----

SsSaltHistory& SsSaltHistory::process() {
    // One history for all who call this, so a salt met on one stream is recognised on another.
    static SsSaltHistory history(process_capacity);
    return history;
}

std::size_t SsSaltHistory::EntryHash::operator()(const Entry& e) const noexcept {
    std::size_t h = 0;
    std::memcpy(&h, e.data(), sizeof h);  // the bytes of a digest are as good as any hash
    return h;
}

bool SsSaltHistory::record(std::span<const std::byte> master_key, std::span<const std::byte> salt) {
    // The entry is a digest over key and salt together, so the same salt under another key is a
    // different entry.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool ok = md != nullptr && EVP_DigestInit_ex2(md, sha256, nullptr) == 1 &&
                    EVP_DigestUpdate(md, master_key.data(), master_key.size()) == 1 &&
                    EVP_DigestUpdate(md, salt.data(), salt.size()) == 1 &&
                    EVP_DigestFinal_ex(md, digest, &digest_len) == 1;
    EVP_MD_CTX_free(md);
    Entry entry{};
    // Without a digest nothing can be recorded or recognised; the salt still counts as new.
    if (!ok || digest_len < entry.size()) return true;
    std::memcpy(entry.data(), digest, entry.size());

    // Hashing is finished by now, so the lock covers just the set and the queue.
    std::lock_guard lock(mutex_);
    // A repeat leaves before reaching order_, which keeps the set and the queue holding the same
    // entries, once each. It also keeps its old place in the queue.
    if (!entries_.insert(entry).second) return false;
    order_.push_back(entry);
    // The oldest entry goes first. With a capacity of 3, a fourth new salt drops the first, which
    // would count as new if it came again.
    while (order_.size() > capacity_) {
        entries_.erase(order_.front());
        order_.pop_front();
    }
    return true;
}

// ---- SsAead ----

bool SsAead::init(std::span<const std::byte> subkey, bool encrypt, SsCipher cipher) {
    // Counting restarts with the key. A nonce must not repeat under one key, so each init needs a
    // subkey that has not been used before.
    counter_ = 0;
    return key_.init(cipher, subkey, encrypt);
}

bool SsAead::seal(std::span<const std::byte> in, std::byte* out) {
    AeadKey::Nonce nonce;
    next_nonce(nonce);
    return key_.seal(nonce, in, out);
}

bool SsAead::open(std::span<const std::byte> data, const std::byte* tag, std::byte* out) {
    // The nonce is spent even if opening fails, so a block cannot be tried a second time; SsOpener
    // waits for complete blocks and treats a failure as final.
    AeadKey::Nonce nonce;
    next_nonce(nonce);
    return key_.open(nonce, data, tag, out);
}

void SsAead::next_nonce(AeadKey::Nonce& nonce) {
    // The counter fills the first eight bytes, lowest byte first, and the rest are zero: 258 gives
    // 02 01 00 and so on.
    for (std::size_t i = 0; i < AeadKey::nonce_size; ++i)
        nonce[i] = i < 8 ? static_cast<unsigned char>(counter_ >> (8 * i)) : 0;
    ++counter_;
}

// ---- SsSealer ----

bool SsSealer::init(std::span<const std::byte> master_key, std::span<const std::byte> salt,
                    SsCipher cipher) {
    const auto subkey = ss_subkey(master_key, salt);
    if (subkey.empty() || !aead_.init(subkey, true, cipher)) return false;
    // Set only after the cipher is ready, because seal() takes a null base_ to mean that init()
    // has not succeeded.
    base_ = buf_ ? buf_.get() : small_;
    begin_ = end_ = 0;
    return true;
}

bool SsSealer::seal(std::span<const std::byte> payload) {
    if (base_ == nullptr || payload.size() > max_payload) return false;
    if (base_ == small_ && small_size - end_ < payload.size() + chunk_overhead) {
        // Sealed bytes not yet sent move along as they are; nothing is sealed again.
        if (!buf_) buf_ = std::make_unique_for_overwrite<std::byte[]>(capacity);
        std::memcpy(buf_.get(), small_ + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        base_ = buf_.get();
    }
    // The large buffer can be too full as well. Its sent bytes are reclaimed only when consume()
    // has emptied it, so the caller sends before sealing more.
    if ((base_ == small_ ? small_size : capacity) - end_ < payload.size() + chunk_overhead) return false;
    const std::byte length[2] = {std::byte(payload.size() >> 8), std::byte(payload.size() & 0xFF)};
    std::byte* out = base_ + end_;
    // Length and payload use consecutive nonces: 0 and 1 for the first chunk, 2 and 3 for the
    // next. If the second seal fails, end_ stays put but the counter has moved, so the peer could
    // not follow later chunks and the caller must stop.
    if (!aead_.seal(length, out) || !aead_.seal(payload, out + length_block)) return false;
    end_ += payload.size() + chunk_overhead;
    return true;
}

bool SsSealer::lead(std::span<const std::byte> bytes) {
    // These bytes go out unsealed and use no nonce, so they are accepted only at the front of an
    // empty small buffer, ahead of any chunk.
    if (base_ != small_ || end_ != 0 || bytes.size() > small_size) return false;
    std::memcpy(small_, bytes.data(), bytes.size());
    end_ = bytes.size();
    return true;
}

void SsSealer::consume(std::size_t n) {
    begin_ += std::min(n, end_ - begin_);
    // Once everything is sent, the next chunk starts at the front with the whole buffer free.
    if (begin_ == end_) begin_ = end_ = 0;
}

// ---- SsOpener ----

bool SsOpener::init(std::span<const std::byte> master_key, std::span<const std::byte> request_salt,
                    SsSaltHistory& history, SsCipher cipher) {
    // The key is checked here because the cipher itself can be set up only when the response salt
    // arrives, in take_salt().
    if (!supported_key_length(master_key.size())) return false;
    if (cipher == SsCipher::chacha20_poly1305 && master_key.size() != 32) return false;
    cipher_ = cipher;
    master_key_.assign(master_key.begin(), master_key.end());
    request_salt_.assign(request_salt.begin(), request_salt.end());
    history_ = &history;
    // Our own salt is recorded too, so a later stream sharing this history refuses it as a
    // response salt.
    history.record(master_key, request_salt);
    base_ = buf_ ? buf_.get() : small_;
    offered_ = 0;
    begin_ = end_ = plain_ = plain_len_ = 0;
    pending_length_.reset();
    have_salt_ = false;
    failed_.reset();
    return true;
}

std::span<std::byte> SsOpener::space() {
    // Call this only when no opened payload is waiting. Such a payload lies before begin_, where a
    // reset or a move lets new ciphertext overwrite it.
    if (begin_ == end_) begin_ = end_ = 0;
    if (base_ == small_) {
        if (!filled_small_ && end_ < small_size) {
            offered_ = small_size - end_;
            return {small_ + end_, offered_};
        }
        // Traffic outgrew the small buffer: what is left unopened moves to the large one,
        // which stays from now on.
        if (!buf_) buf_ = std::make_unique_for_overwrite<std::byte[]>(capacity);
        std::memcpy(buf_.get(), small_ + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        base_ = buf_.get();
    }
    // What is left unopened is less than one block, so moving it to the front always
    // leaves a full read's room.
    if (capacity - end_ < read_size) {
        std::memmove(base_, base_ + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        plain_ = plain_len_ = 0;
    }
    offered_ = read_size;
    return {base_ + end_, read_size};
}

void SsOpener::commit(std::size_t n) {
    n = std::min(n, room() - end_);
    // A read that used up the whole offer makes the next space() switch to the large buffer.
    if (base_ == small_ && n >= offered_) filled_small_ = true;
    end_ += n;
}

Status SsOpener::fail(Error e) {
    // Kept so that later reads report the same error instead of going on with a broken stream.
    failed_ = e;
    return e;
}

Status SsOpener::open() {
    std::size_t direct = 0;
    return open_one(nullptr, 0, direct, true);
}

Status SsOpener::read_into(std::span<std::byte> out, std::size_t& written) {
    // On an error `written` still counts what was delivered before it, so the caller looks at it
    // first.
    written = 0;
    while (written < out.size()) {
        if (plain_len_ > 0) {
            const std::size_t n = std::min(plain_len_, out.size() - written);
            std::memcpy(out.data() + written, base_ + plain_, n);
            consume(n);
            written += n;
            continue;
        }
        // With room for 4000 bytes and three payloads of 1500, two are opened directly and the
        // third waits. With room for 1000, the first payload is opened in place, 1000 bytes are
        // copied, and 500 stay for the next call.
        std::size_t direct = 0;
        // Once something is delivered, a payload that does not fit what is left waits for the
        // next call, which opens it straight into the caller's buffer: opened in place, it
        // would be copied out as well.
        if (Status s = open_one(out.data() + written, out.size() - written, direct, written == 0); !s)
            return s;
        written += direct;
        if (direct == 0 && plain_len_ == 0) break;  // more ciphertext needed, or no room left
    }
    return {};
}

// Opens at most one payload that is not empty, either into `to`, reported in `direct`, or in
// place, reported in plain_ and plain_len_. Success with neither set means that more input or more
// room is needed.
Status SsOpener::open_one(std::byte* to, std::size_t room, std::size_t& direct, bool in_place) {
    direct = 0;
    if (failed_) return *failed_;
    if (base_ == nullptr) return fail(Error::other("ss: opener not initialised"));
    if (!have_salt_) {
        if (end_ - begin_ < master_key_.size()) return {};
        if (Status st = take_salt(); !st) return st;
    }
    while (plain_len_ == 0) {
        const std::size_t buffered = end_ - begin_;
        std::byte* const p = base_ + begin_;
        if (!pending_length_) {
            if (buffered < length_block) return {};
            if (Status s = open_length(); !s) return s;
            continue;
        }
        const std::size_t length = *pending_length_;
        // Waiting here costs no nonce; the length already opened stays in pending_length_ for the
        // next call.
        if (buffered < length + ss_tag_size) return {};
        // Read before opening, which advances the counter, so that the error names the nonce that
        // failed.
        const std::uint64_t ctr = aead_.counter();
        const bool into_caller = to != nullptr && length <= room;
        if (!into_caller && !in_place) return {};
        if (!aead_.open({p, length}, p + length, into_caller ? to : p)) {
            return fail(Error::invalid_data("ss: aead open failed (ctr=" + std::to_string(ctr) +
                                            ", blen=" + std::to_string(length) + ", tlen=16)"));
        }
        pending_length_.reset();
        begin_ += length + ss_tag_size;
        if (into_caller) {
            direct = length;
            return {};
        }
        // begin_ is already past the tag, so the payload start is found by going back. A 100-byte
        // payload at 50 with a 16-byte tag moves begin_ to 166 and sets plain_ to 50.
        plain_ = begin_ - length - ss_tag_size;
        plain_len_ = length;
    }
    return {};
}

Status SsOpener::take_salt() {
    const std::span<const std::byte> salt(base_ + begin_, master_key_.size());
    // Tested before the history, which holds our own salt as well and would report a reflected
    // stream as a replayed one.
    if (std::ranges::equal(salt, request_salt_)) {
        return fail(Error::invalid_data("ss: response salt is our own request's (reflected stream)"));
    }
    if (!history_->record(master_key_, salt)) {
        return fail(Error::invalid_data("ss: response salt seen before (replayed stream)"));
    }
    const auto subkey = ss_subkey(master_key_, salt);
    if (subkey.empty() || !aead_.init(subkey, false, cipher_)) return fail(Error::other("ss: cipher setup failed"));
    // `salt` points into the buffer, so it is stepped over only after its last use.
    begin_ += salt.size();
    have_salt_ = true;
    return {};
}

Status SsOpener::open_length() {
    // The caller has made sure that a whole length block is buffered. It is opened in place, over
    // its own ciphertext.
    std::byte* const p = base_ + begin_;
    const std::uint64_t ctr = aead_.counter();
    if (!aead_.open({p, 2}, p + 2, p)) {
        return fail(Error::invalid_data("ss: aead open failed (ctr=" + std::to_string(ctr) +
                                        ", blen=2, tlen=16)"));
    }
    const std::size_t length = (std::to_integer<std::size_t>(p[0]) << 8) |
                               std::to_integer<std::size_t>(p[1]);
    begin_ += length_block;
    if (length > max_length) {
        return fail(Error::invalid_data("ss: chunk length " + std::to_string(length) + " above 16383"));
    }
    // A zero length leaves nothing pending, so the next block is read as a length again.
    if (length != 0) pending_length_ = length;
    return {};
}

bool SsOpener::ready() {
    if (failed_ || plain_len_ > 0) return true;
    if (base_ == nullptr || !have_salt_) return false;
    // A length opened here is spent from the buffer and the counter, and pending_length_ carries
    // it over to the next read. Payloads are left unopened.
    while (!pending_length_) {
        if (end_ - begin_ < length_block) return false;
        if (!open_length()) return true;  // the next read reports the failure
    }
    return end_ - begin_ >= *pending_length_ + ss_tag_size;
}

void SsOpener::consume(std::size_t n) {
    // Only the window of opened bytes moves; begin_ went past this payload when it was opened.
    n = std::min(n, plain_len_);
    plain_ += n;
    plain_len_ -= n;
}

Status SsOpener::finish() const {
    if (failed_) return *failed_;
    // Both tests are needed: after a length is opened the buffer can be empty while its payload is
    // still owed.
    if (end_ != begin_ || pending_length_) return Error::eof("ss: truncated chunk");
    return {};
}

}  // namespace quillon
