/*
 * Turns key-value text into a tree of VdfNode in one forward pass. Tokenizer cuts the bytes into
 * texts and braces, and parseBlock() pairs them into children, calling itself at each opening
 * brace. The nested calls share one Tokenizer, so the outer block carries on right after the inner
 * one's closing brace. A failure travels up as false while the nodes already read stay in the
 * tree.
 */
#include "platform/VdfReader.h"

namespace {
enum class TokenType { Text, Open, Close, End, Bad };

struct Token
{
    TokenType type = TokenType::End;
    QByteArray text;
};

class Tokenizer
{
public:
    explicit Tokenizer(const QByteArray &text)
        : m_text(text)
    {
    }

    Token next()
    {
        skipBlanksAndComments();
        if (m_pos >= m_text.size())
            return {TokenType::End, {}};
        const char c = m_text.at(m_pos);
        if (c == '{') {
            ++m_pos;
            return {TokenType::Open, {}};
        }
        if (c == '}') {
            ++m_pos;
            return {TokenType::Close, {}};
        }
        if (c == '"')
            return quoted();
        return bare();
    }

private:
    void skipBlanksAndComments()
    {
        while (m_pos < m_text.size()) {
            const char c = m_text.at(m_pos);
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                // Comments are recognised between tokens only: a//b is one bare text, and a single
                // slash starts one.
                ++m_pos;
            } else if (c == '/' && m_pos + 1 < m_text.size() && m_text.at(m_pos + 1) == '/') {
                while (m_pos < m_text.size() && m_text.at(m_pos) != '\n')
                    ++m_pos;
            } else {
                break;
            }
        }
    }

    Token quoted()
    {
        QByteArray out;
        ++m_pos;
        while (m_pos < m_text.size()) {
            const char c = m_text.at(m_pos++);
            if (c == '"')
                return {TokenType::Text, out};
            // A backslash that is the last byte fails this test and is kept as text; the loop then
            // ends without a closing quote.
            if (c == '\\' && m_pos < m_text.size()) {
                const char e = m_text.at(m_pos++);
                switch (e) {
                case 'n': out.append('\n'); break;
                case 't': out.append('\t'); break;
                case '\\': out.append('\\'); break;
                case '"': out.append('"'); break;
                // An unknown escape keeps its backslash, so C:\Steam written with a single
                // backslash comes through unchanged.
                default: out.append('\\').append(e); break;
                }
                continue;
            }
            out.append(c);
        }
        return {TokenType::Bad, {}};
    }

    Token bare()
    {
        // next() has already ruled out blanks, braces and quotes here, so at least one byte is
        // consumed and the reader moves forward.
        const int start = m_pos;
        while (m_pos < m_text.size()) {
            const char c = m_text.at(m_pos);
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '{' || c == '}' || c == '"')
                break;
            ++m_pos;
        }
        return {TokenType::Text, m_text.mid(start, m_pos - start)};
    }

    // A reference, not a copy: the byte array must outlive the tokenizer.
    const QByteArray &m_text;
    int m_pos = 0;
};

// Reads key/value pairs into the block until its closing brace (or the end, at the top level).
bool parseBlock(Tokenizer &tokens, VdfNode &block, int depth, bool topLevel)
{
    block.isBlock = true;
    // The top level has depth 0, so 32 nested blocks pass and the 33rd is refused, which bounds
    // the recursion.
    if (depth > VdfReader::maxDepth)
        return false;
    for (;;) {
        const Token key = tokens.next();
        // The text may end only outside every block, and a closing brace is valid only inside one.
        if (key.type == TokenType::End)
            return topLevel;
        if (key.type == TokenType::Close)
            return !topLevel;
        if (key.type != TokenType::Text)
            return false;
        // Conditional and include directives (#base, [$WIN32]) are not used by the files read here.
        const Token value = tokens.next();
        VdfNode node;
        if (value.type == TokenType::Text) {
            node.text = QString::fromUtf8(value.text);
            block.children.append({QString::fromUtf8(key.text), node});
        } else if (value.type == TokenType::Open) {
            const bool ok = parseBlock(tokens, node, depth + 1, false);
            // Appended before the result is checked, so a block that broke off halfway still
            // reaches the caller with what it holds.
            block.children.append({QString::fromUtf8(key.text), node});
            if (!ok)
                return false;
        } else {
            // A key was followed by a closing brace, the end of the text or an unclosed quote.
            return false;
        }
    }
}
} // namespace

VdfNode VdfReader::parse(const QByteArray &text, bool *ok)
{
    Tokenizer tokens(text);
    VdfNode root;
    const bool parsed = parseBlock(tokens, root, 0, true);
    if (ok)
        *ok = parsed;
    return root;
}
