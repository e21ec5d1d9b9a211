/* The converter's output file, written under a temporary name and put in
 * place only once the whole conversion has succeeded, so that a failed
 * conversion never costs the user an existing file of the same name. */
#ifndef TAVRIN_TAVCONV_OUTPUT_STAGING_H
#define TAVRIN_TAVCONV_OUTPUT_STAGING_H

#include <string>

#include <sys/types.h>

#include "tavrin/disc.h"

namespace tavrin {
struct TavRewrite;
}

class OutputStaging {
public:
    OutputStaging() = default;
    ~OutputStaging() { abort(); }
    OutputStaging(const OutputStaging &) = delete;
    OutputStaging &operator=(const OutputStaging &) = delete;

    /* Prepares the output that the driver type (an alias) creates.  An
     * output that is a regular file, or names nothing yet, is staged: the
     * disc is created in a new temporary file (beside the output, else in
     * the temporary directory), which takes the output's place at commit.
     * Devices, FIFOs, drives, Gotek slots and remote discs are written
     * directly.  Returns 0 or an error code (errno set). */
    int begin(const char *output, const char *type);

    /* Uses the output name as it is, without staging. */
    void direct(const char *output)
    {
        abort();
        output_ = output;
    }

    /* The output disc has been created: a file that its driver made for
     * it (a new Gotek collection) is removed again by abort. */
    void created();

    /* The name to create the output disc under. */
    const char *name() const;
    /* Creates the output disc under name(); its messages name the output. */
    int create(DriverInstance **disc, const char *type, const char *compression) const;
    bool staged() const { return rewrite_ != nullptr; }

    /* Puts the finished file in place of the output, keeping an existing
     * output's owner, mode and links.  Returns 0 or an error code (errno
     * set). */
    int commit();

    /* After a failure to write the output (errno set): when it was staged
     * in the temporary directory and that is full, a line says so. */
    void report_failure() const;

    /* Drops whatever was staged; the output is left as it was. */
    void abort();

private:
    std::string output_;
    tavrin::TavRewrite *rewrite_ = nullptr;
    std::string absent_;  // the file a driver name opens, when it does not exist yet
    bool made_ = false;   // the create made it: it is this file
    dev_t made_dev_ = 0;
    ino_t made_ino_ = 0;
};

/* Whether writing the output disc (a name and a driver alias, null for
 * detection) would destroy what the input disc reads: one file on both
 * sides (or two nodes of one device), and the output the whole of it or a
 * Gotek slot that overlaps the input's. */
bool same_file(const char *input, const char *input_type, const char *output,
               const char *output_type);

#endif
