// Extended attributes for the tests: reading one, and an access ACL in the
// form the file system stores it, so that no tool is needed to set one.
#ifndef TAVRIN_TESTS_FILE_ATTRIBUTES_H
#define TAVRIN_TESTS_FILE_ATTRIBUTES_H

#include <sys/xattr.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavtest {

// The value of the attribute name of file; empty when it has none.
inline std::vector<uint8_t> attribute(const std::string &file, const char *name)
{
    char value[4096];
    ssize_t n = getxattr(file.c_str(), name, value, sizeof value);
    return n < 0 ? std::vector<uint8_t>() : std::vector<uint8_t>(value, value + n);
}

// An access ACL (system.posix_acl_access) in its stored form: the owner
// and the user other_user may read and write, the owning group and others
// nothing; the mask, which the mode's group bits show, is read and write.
inline std::vector<uint8_t> access_acl(uint32_t other_user)
{
    std::vector<uint8_t> acl = {2, 0, 0, 0};  // version
    auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) {
        for (int i = 0; i < 2; ++i) acl.push_back(uint8_t(tag >> (8 * i)));
        for (int i = 0; i < 2; ++i) acl.push_back(uint8_t(perm >> (8 * i)));
        for (int i = 0; i < 4; ++i) acl.push_back(uint8_t(id >> (8 * i)));
    };
    entry(0x01, 6, 0xFFFFFFFF);   // owner
    entry(0x02, 6, other_user);   // a named user
    entry(0x04, 0, 0xFFFFFFFF);   // the owning group
    entry(0x10, 6, 0xFFFFFFFF);   // mask
    entry(0x20, 0, 0xFFFFFFFF);   // others
    return acl;
}

}  // namespace tavtest

#endif
