// Fuzzes the Basic credentials decoder and the Base64 decoder under it. The decoded user
// name and password stay inside their fields and encode back to the same credentials; a
// decoding into a smaller buffer gives a prefix of the full one, never more bytes than
// the buffer holds.
#include "fuzz/FuzzSupport.h"
#include "messages/MessageIds.h"
#include "server/http/RequestParser.h"
#include "server/http/TextUtil.h"

#include <strings.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace sorvane;
using fuzz::Require;

// Standard Base64 with padding, written apart from the decoder so that the two can be checked
// against each other. Three bytes become four characters: "a:b" is 0x613A62, which splits into 24,
// 19, 41 and 34 and gives "YTpi".
std::string Base64Encode(std::string_view bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16 |
                                    static_cast<unsigned char>(bytes[i + 1]) << 8 |
                                    static_cast<unsigned char>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet[(group >> shift) & 63]);
    }
    const std::size_t left = bytes.size() - i;
    // One byte left gives two characters and "==", two give three and "=". A lone ":" is 0x3A0000,
    // so 14 and 32, which gives "Og==".
    if (left != 0) {
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (left == 2) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out.push_back(alphabet[(group >> 18) & 63]);
        out.push_back(alphabet[(group >> 12) & 63]);
        out.append(left == 2 ? std::string(1, alphabet[(group >> 6) & 63]) + "=" : std::string("=="));
    }
    return out;
}

struct Credentials {
    bool decoded = false;
    std::string scheme, user, password;
};

// Runs the decoder on a new RequestHead, so nothing carries over between calls. The fields are
// checked for a terminating zero before FieldText() reads them.
Credentials Decode(std::string_view authorization) {
    auto context = std::make_unique<RequestHead>();
    CopyField(context->authorization, authorization);
    ParseFailure failure;
    Credentials result;
    result.decoded = DecodeAuthorizationHeader(*context, failure);
    Require(fuzz::FieldIsTerminated(context->authScheme), "authScheme not ended in its field");
    Require(fuzz::FieldIsTerminated(context->userName), "userName not ended in its field");
    Require(fuzz::FieldIsTerminated(context->password), "password not ended in its field");
    result.scheme = FieldText(context->authScheme);
    result.user = FieldText(context->userName);
    result.password = FieldText(context->password);
    if (!result.decoded) {
        // A refusal must carry one of these two reasons and leave both the user name and the
        // password empty.
        Require(failure.detailMessage == MSG_AUTHORIZATION_NO_SCHEME || failure.detailMessage == MSG_AUTHORIZATION_SCHEME,
                "a refused Authorization value has no reason");
        Require(result.user.empty() && result.password.empty(), "credentials kept from a refused value");
    }
    return result;
}

void CheckCredentials(std::string_view authorization) {
    const Credentials first = Decode(authorization);
    // The field holds the value up to its size and up to a zero byte.
    std::string_view kept = authorization.substr(0, kPathSize - 1);
    // Without a zero byte find() gives npos, and substr() then keeps the whole text.
    kept = kept.substr(0, kept.find('\0'));
    // A value is taken exactly when it holds a space and its scheme is "basic" in any letter case:
    // "BASIC Og==" is taken, "Basic" alone is refused.
    Require(first.decoded == (kept.find(' ') != std::string_view::npos &&
                              ::strcasecmp(first.scheme.c_str(), "basic") == 0),
            "the value is taken or refused against the scheme rule", kept);
    if (!first.decoded) return;
    // The round trip below rests on this. The credentials are joined with a ':', so user "a" with
    // password "b:c" makes "a:b:c", which splits the same way only at the first colon.
    Require(first.user.find(':') == std::string::npos, "the user name holds a ':'", first.user);

    // Encoded again, the credentials decode to themselves.
    const Credentials again = Decode("Basic " + Base64Encode(first.user + ":" + first.password));
    Require(again.decoded && again.user == first.user && again.password == first.password,
            "credentials do not survive encoding and decoding", first.user + ":" + first.password);
}

void CheckBase64(std::string_view encoded, std::size_t smallCapacity) {
    // The 0x55 filling makes a missing terminator visible. 8192 bytes are ample, since the 6000
    // characters let through decode to at most 4500 bytes.
    std::vector<char> full(8192, '\x55');
    const std::size_t fullLength = Base64Decode(encoded, full);
    Require(fullLength < full.size() && full[fullLength] == '\0', "the full decoding is not ended by a zero");

    std::vector<char> small(smallCapacity + 1, '\x55');   // one guard byte past the end
    const std::size_t smallLength = Base64Decode(encoded, std::span<char>(small.data(), smallCapacity));
    // With no room even for the terminator nothing may be written. Returning here also keeps
    // smallCapacity - 1 below from wrapping around.
    if (smallCapacity == 0) {
        Require(smallLength == 0 && small[0] == '\x55', "an empty buffer was written to");
        return;
    }
    Require(smallLength <= smallCapacity - 1, "more bytes decoded than the buffer holds");
    Require(small[smallLength] == '\0', "the decoding is not ended by a zero");
    Require(small[smallCapacity] == '\x55', "the decoder wrote past its buffer");
    // One byte of the buffer goes to the terminator: if the full decoding has 10 bytes, a capacity
    // of 4 must give exactly 3, and a capacity of 20 all 10.
    Require(smallLength == std::min(fullLength, smallCapacity - 1),
            "a smaller buffer holds fewer bytes than fit");
    Require(std::memcmp(small.data(), full.data(), smallLength) == 0,
            "a smaller buffer's decoding is not a prefix of the full one");

    // The bytes decoded encode to a text that decodes to them again.
    const std::string bytes(full.data(), fullLength);
    std::vector<char> back(8192);
    const std::size_t backLength = Base64Decode(Base64Encode(bytes), back);
    Require(std::string_view(back.data(), backLength) == bytes, "Base64 does not survive a round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::InputReader input(data, size);
    // The first input byte picks the small buffer's size, 0 to 255; the rest is tried both as an
    // Authorization value and as bare Base64.
    const std::size_t capacity = input.Byte();
    const std::string_view text = input.Rest();
    // Longer texts are skipped so that the decodings stay well inside CheckBase64()'s 8192-byte
    // buffers.
    if (text.size() > 6000) return 0;
    CheckCredentials(text);
    CheckBase64(text, capacity);
    return 0;
}
