// The smallest door: greets the caller, asks a word, says it back.
#include <tarnwell/door.h>

char progname[21] = "HELLO Ver 1.0";
uint8_t real_page_length = 0;

int door_main(int argc, char** argv) {
    open_door(argc > 1 ? argv[1] : nullptr, nullptr, nullptr);
    s_putv("Hello, ", session.firstname, "! Say a word: ", nullptr);
    char word[21];
    input(word, 20);
    newline();
    s_putv("You said: ", word, nullptr);
    newline();
    close_door();
    return 0;
}
