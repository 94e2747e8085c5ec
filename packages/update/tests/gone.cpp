// A shared library that test releases leave out, so a program linked to it cannot start.

int update_gone_answer() {
    return 0;
}
