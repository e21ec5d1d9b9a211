/* The converter's output file, written under a temporary name and put in
 * place only once the whole conversion has succeeded, so that a failed
 * conversion never costs the user an existing file of the same name. */
#ifndef TAVRIN_TAVCONV_OUTPUT_STAGING_H
#define TAVRIN_TAVCONV_OUTPUT_STAGING_H

#include <string>

#include <sys/types.h>

class OutputStaging {
public:
    OutputStaging() = default;
    ~OutputStaging() { abort(); }
    OutputStaging(const OutputStaging &) = delete;
    OutputStaging &operator=(const OutputStaging &) = delete;

    /* Prepares the output.  A name that is an existing regular file or names
     * nothing yet is staged: a new directory (created exclusively beside the
     * output) receives the file under the output's own base name.  Devices,
     * drives, Gotek slots and remote discs are written directly.  Returns 0
     * or TAV_ERR_SYSTEM (errno set). */
    int begin(const char *output);

    /* Uses the output name as it is, without staging. */
    void direct(const char *output)
    {
        abort();
        output_ = output;
    }

    /* The name to create the output disc under. */
    const char *name() const { return staged_ ? file_.c_str() : output_.c_str(); }
    bool staged() const { return staged_; }

    /* Puts the finished file in place of the output (keeping an existing
     * output's permissions) and removes the staging directory.  Returns 0 or
     * TAV_ERR_SYSTEM (errno set; the staged file is then removed). */
    int commit();

    /* Removes whatever was staged; the output is left as it was. */
    void abort();

private:
    std::string output_;
    std::string target_;    /* the file the staged file replaces */
    std::string dir_;       /* the staging directory */
    std::string file_;      /* the staged file inside it */
    bool staged_ = false;
    bool keep_mode_ = false;
    mode_t mode_ = 0;
};

/* Whether the two names are the same existing file (device and inode). */
bool same_file(const char *a, const char *b);

#endif
