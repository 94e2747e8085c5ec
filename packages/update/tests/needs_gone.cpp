// A program that needs a shared library no release holds: the loader refuses to start it.

int update_gone_answer();

int main() {
    return update_gone_answer();
}
