#include "misc/util/CGuid.h"

#include "logging/blog.h"

#include <boost/uuid/entropy_error.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace {

boost::uuids::uuid swapOrder(boost::uuids::uuid u)
{
    std::reverse(u.data, u.data + 4);
    std::swap(u.data[4], u.data[5]);
    std::swap(u.data[6], u.data[7]);
    return u;
}

// Opened once, kept open until the process ends.
class RandomDevice {
public:
    RandomDevice()
        : fd_(::open("/dev/urandom", O_RDONLY | O_CLOEXEC))
        , openErrno_(fd_ < 0 ? errno : 0)
    {
    }
    void read(unsigned char* out, size_t length)
    {
        if (fd_ < 0)
            throw boost::uuids::entropy_error(static_cast<boost::intmax_t>(openErrno_), "open /dev/urandom");
        size_t got = 0;
        while (got < length) {
            ssize_t n = ::read(fd_, out + got, length - got);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                throw boost::uuids::entropy_error(static_cast<boost::intmax_t>(errno), "read /dev/urandom");
            }
            if (n == 0)
                throw boost::uuids::entropy_error(0, "read /dev/urandom");
            got += static_cast<size_t>(n);
        }
    }

private:
    int fd_;
    int openErrno_;
};

} // namespace

CGuid::CGuid(const void* data, size_t length, int order)
{
    if (data == nullptr)
        throw std::runtime_error("guid data was NULL");
    if (length != 16)
        throw std::runtime_error("invalid guid data length");
    std::memcpy(value_.data, data, 16);
    if (order == kWindowsOrder)
        value_ = swapOrder(value_);
}

CGuid::CGuid(const std::string& text)
{
    try {
        value_ = boost::uuids::string_generator()(text);
    } catch (const std::exception& e) {
        if (blogEnabled(BC_UTIL, BL_ERROR))
            blogPrintf(BC_UTIL, BL_ERROR, "Invalid guid - %s\n", text.c_str());
        throw std::runtime_error(std::string(e.what()) + " -- " + text);
    }
}

std::string CGuid::toString() const { return boost::uuids::to_string(value_); }

std::string CGuid::toStringWindowsOrder() const { return boost::uuids::to_string(swapOrder(value_)); }

const std::string& CGuid::asString() const
{
    if (text_.empty()) {
        std::string s = toString();
        s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
        text_ = std::move(s);
    }
    return text_;
}

CGuid CGuid::generate()
{
    static RandomDevice device;
    boost::uuids::uuid u{};
    device.read(u.data, 16);
    u.data[6] = static_cast<uint8_t>((u.data[6] & 0x0F) | 0x40);
    u.data[8] = static_cast<uint8_t>((u.data[8] & 0x3F) | 0x80);
    return CGuid(u);
}
