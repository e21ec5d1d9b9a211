// Where a comment typed on standard input ends: at a line that is exactly a
// dot, also as the last line of the input without a newline.  Dots in any
// other place, and every dot in a comment file, are text.  Each case runs in
// a child process of its own, since the comment buffer lives for the whole
// process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "options.h"
#include "programs_files.h"

using testing::ExitedWithCode;

TEST(CommentEndDeathTest, ALoneDotEndsStandardInputEvenWithoutANewline)
{
    struct Case {
        const char *what;
        std::string input, comment;
    } cases[] = {
        {"dot as the last line, no newline", "one\ntwo\n.", "one\ntwo\n"},
        {"dot line, more after it", "one\n.\ntwo\n.", "one\n"},
        {"dots that are not alone", ". \n..\n.x\nx.\n.", ". \n..\n.x\nx.\n"},
    };
    tavtest::ScratchDir dir;
    const std::string input = dir.file("stdin.txt");
    const std::string prompts = dir.file("stdout.txt");   // the prompts go here
    for (const Case &c : cases) {
        tavtest::write_text(input, c.input);
        EXPECT_EXIT(
            {
                if (!std::freopen(input.c_str(), "r", stdin)) std::exit(3);
                if (!std::freopen(prompts.c_str(), "w", stdout)) std::exit(3);
                const char *text = read_comment_stdin();
                std::exit(text && text == c.comment ? 0 : 2);
            },
            ExitedWithCode(0), "")
            << c.what;
    }
    // Nothing before the dot: no comment at all.
    tavtest::write_text(input, ".");
    EXPECT_EXIT(
        {
            if (!std::freopen(input.c_str(), "r", stdin)) std::exit(3);
            if (!std::freopen(prompts.c_str(), "w", stdout)) std::exit(3);
            std::exit(read_comment_stdin() == nullptr ? 0 : 2);
        },
        ExitedWithCode(0), "");
}

TEST(CommentEndDeathTest, ACommentFileKeepsItsDots)
{
    tavtest::ScratchDir dir;
    const std::string file = dir.file("comment.txt");
    tavtest::write_text(file, "one\n.\ntwo\n.");
    EXPECT_EXIT(
        {
            const char *text = read_comment_file(file.c_str());
            std::exit(text && std::string(text) == "one\n.\ntwo\n." ? 0 : 2);
        },
        ExitedWithCode(0), "");
}
