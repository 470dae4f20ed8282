"use strict";
// The names the page's classic scripts share through their one global scope.
// Each script lists at its top what it takes from the others:
//   // Takes from app.js: $, api, devices,
//   //   selectedId
// (a list goes on over comment lines that hold only names and commas). The
// checker reads each script's top-level declarations and its uses of names,
// and reports a use of another script's name that the list lacks, and a list
// entry that the named script does not declare or this one does not use.
//
// There is no scope analysis: every occurrence of a name in code is a use,
// a local declaration and a parameter included. A script that gives a local
// the name of another script's top-level declaration is reported like any
// other use: such a local hides the shared name from whoever reads the code.
// Property names after "." or "?.", object keys and method names are not
// uses; names inside strings, comments, regular expressions and the text of
// template literals are not code, while the ${} parts of templates are.

// Keywords after which a "/" starts a regular expression, not a division.
const BEFORE_EXPRESSION = new Set([
  "return", "typeof", "instanceof", "in", "of", "new", "delete", "void", "throw", "case", "do", "else",
  "yield", "await", "extends",
]);
const KEYWORDS = new Set([
  ...BEFORE_EXPRESSION, "async", "break", "catch", "class", "const", "continue", "debugger", "default",
  "export", "false", "finally", "for", "function", "if", "import", "let", "null", "static", "super",
  "switch", "this", "true", "try", "var", "while", "with",
]);
// Longest first, so that each operator is read whole.
const PUNCTUATORS = [
  ">>>=", "...", "===", "!==", "**=", "<<=", ">>=", ">>>", "&&=", "||=", "??=",
  "=>", "==", "!=", "<=", ">=", "&&", "||", "??", "?.", "**", "++", "--", "<<", ">>",
  "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=",
  "{", "}", "(", ")", "[", "]", ";", ",", "<", ">", "+", "-", "*", "/", "%", "&", "|", "^", "!", "~",
  "?", ":", "=", ".", "@", "#",
];
const NAME_START = /[A-Za-z_$\u0080-\uffff]/;
const NAME_REST = /[\w$\u0080-\uffff]/;
const NUMBER = /(?:0[xXbBoO][\da-fA-F_]+|(?:\d[\d_]*\.?[\d_]*|\.\d[\d_]*)(?:[eE][+-]?\d+)?)n?/y;

class ScanError extends Error {}

// The script's code as tokens { kind, text, line }: kind is "name", "punct",
// "number", "string", "regex" or "template" (a piece of template text, whose
// content is dropped). "${" and the "}" that closes it are punct tokens.
function tokenize(source) {
  const tokens = [];
  const braces = []; // "{" or "${" for every brace still open
  let i = 0;
  let line = 1;
  const fail = (what) => {
    throw new ScanError(`line ${line}: ${what}`);
  };
  const push = (kind, text) => tokens.push({ kind, text, line });
  const countLines = (text) => {
    for (const c of text) if (c === "\n") line++;
  };
  const advanceOver = (text) => {
    countLines(text);
    i += text.length;
  };
  const regexAllowed = () => {
    const prev = tokens[tokens.length - 1];
    if (!prev) return true;
    if (prev.kind === "name") return BEFORE_EXPRESSION.has(prev.text);
    if (prev.kind === "punct") return ![")", "]", "}"].includes(prev.text);
    return false;
  };
  // Template text from i (just past "`" or a closing "}") to its end or to
  // the next "${".
  const templateText = () => {
    const start = i;
    for (;;) {
      if (i >= source.length) fail("template literal without its end");
      const c = source[i];
      if (c === "\\") i += 2;
      else if (c === "`") {
        countLines(source.slice(start, i));
        i++;
        push("template", "");
        return;
      } else if (c === "$" && source[i + 1] === "{") {
        countLines(source.slice(start, i));
        push("template", "");
        push("punct", "${");
        braces.push("${");
        i += 2;
        return;
      } else i++;
    }
  };
  while (i < source.length) {
    const c = source[i];
    const next = source[i + 1];
    if (c === "\n") {
      line++;
      i++;
    } else if (/\s/.test(c)) {
      i++;
    } else if (c === "/" && next === "/") {
      const end = source.indexOf("\n", i);
      i = end < 0 ? source.length : end;
    } else if (c === "/" && next === "*") {
      const end = source.indexOf("*/", i + 2);
      if (end < 0) fail("comment without its end");
      advanceOver(source.slice(i, end + 2));
    } else if (c === '"' || c === "'") {
      let j = i + 1;
      while (j < source.length && source[j] !== c) {
        if (source[j] === "\n") fail("string without its end");
        j += source[j] === "\\" ? 2 : 1;
      }
      if (j >= source.length) fail("string without its end");
      push("string", "");
      advanceOver(source.slice(i, j + 1));
    } else if (c === "`") {
      i++;
      templateText();
    } else if (c === "/" && regexAllowed()) {
      let j = i + 1;
      let inClass = false;
      for (;; j++) {
        if (j >= source.length || source[j] === "\n") fail("regular expression without its end");
        const r = source[j];
        if (r === "\\") j++;
        else if (r === "[") inClass = true;
        else if (r === "]") inClass = false;
        else if (r === "/" && !inClass) break;
      }
      j++;
      while (j < source.length && /[a-z]/.test(source[j])) j++;
      push("regex", "");
      i = j;
    } else if (NAME_START.test(c)) {
      let j = i + 1;
      while (j < source.length && NAME_REST.test(source[j])) j++;
      push("name", source.slice(i, j));
      i = j;
    } else if (/\d/.test(c) || (c === "." && /\d/.test(next))) {
      NUMBER.lastIndex = i;
      const m = NUMBER.exec(source);
      push("number", m[0]);
      i += m[0].length;
    } else if (c === "}" && braces[braces.length - 1] === "${") {
      braces.pop();
      push("punct", "}");
      i++;
      templateText();
    } else {
      const p = PUNCTUATORS.find((op) => source.startsWith(op, i));
      if (!p) fail(`unexpected character ${JSON.stringify(c)}`);
      // "a?.5:b" is a conditional, not an optional chain.
      const op = p === "?." && /\d/.test(source[i + 2]) ? "?" : p;
      if (op === "{") braces.push("{");
      else if (op === "}") {
        if (!braces.length) fail("unmatched }");
        braces.pop();
      }
      push("punct", op);
      i += op.length;
    }
  }
  if (braces.length) fail("unclosed {");
  return tokens;
}

// The kind of code a "{" opens, from the token before it: a block (function
// body, statement), an object literal or pattern, or a class body.
function braceKind(prev, context, pendingClass) {
  if (pendingClass) return "class";
  if (!prev) return "block";
  if (prev.kind === "name") return ["else", "try", "catch", "finally", "do"].includes(prev.text) ? "block" : "object";
  if (prev.kind !== "punct") return "object";
  if ([")", "=>", ";", "{", "}"].includes(prev.text)) return "block";
  if (prev.text === ":") return prev.ternary || context.kind === "object" ? "object" : "block";
  return "object";
}

// Whether tokens[k] begins a statement (an "async" before it included), so
// that "function" or "class" there declares rather than makes a value.
function statementStart(tokens, k) {
  let prev = tokens[k - 1];
  if (prev && prev.kind === "name" && prev.text === "async") prev = tokens[k - 2];
  return !prev || (prev.kind === "punct" && [";", "}", "{"].includes(prev.text));
}

// For each opening "(", "[", "{" or "${", the index of its closing token.
function closers(tokens) {
  const close = new Map();
  const open = [];
  tokens.forEach((t, k) => {
    if (t.kind !== "punct") return;
    if (["(", "[", "{", "${"].includes(t.text)) open.push(k);
    else if ([")", "]", "}"].includes(t.text)) close.set(open.pop(), k);
  });
  return close;
}

const isPunct = (token, ...texts) => Boolean(token) && token.kind === "punct" && texts.includes(token.text);
const isWord = (token, ...texts) => Boolean(token) && token.kind === "name" && texts.includes(token.text);

// Reads one script: the names it declares at top level, the names it uses
// that none of its own scopes binds, and the lists at its top.
//
// Scopes: every block and function body is one, a function's parameters
// belong to its body, and an arrow function with an expression body keeps
// its parameters until the "," or ";" that ends the expression or the
// bracket that closes around it. const, let, var, function and class bind
// in the scope they stand in (var as if it were let); a for or catch head
// binds in a scope of its own around the statement.
function readScript(source) {
  const tokens = tokenize(source);
  const close = closers(tokens);
  const topScope = { parent: null, names: new Map() };
  const newScope = (parent) => ({ parent, names: new Map() });
  const contexts = [{ kind: "block", questions: 0, scope: topScope, arrows: [] }];
  const scopeNow = () => {
    const c = contexts[contexts.length - 1];
    return c.arrows.length ? c.arrows[c.arrows.length - 1] : c.scope;
  };
  const bind = (scope, token) => {
    token.binding = true;
    if (!scope.names.has(token.text)) scope.names.set(token.text, token.line);
  };
  let pendingClass = false;
  let pendingBody = null; // the scope the next "{" continues
  const named = []; // name tokens that are not keys, properties or keywords
  const bodyAfter = (k, scope) => {
    // k: the index of the token after the head; "{" continues the scope,
    // anything else is a one-statement or expression body.
    let at = k;
    if (isPunct(tokens[at], "=>")) at++;
    if (isPunct(tokens[at], "{")) pendingBody = scope;
    else contexts[contexts.length - 1].arrows.push(scope);
  };
  for (let k = 0; k < tokens.length; k++) {
    const t = tokens[k];
    const prev = tokens[k - 1];
    const after = tokens[k + 1];
    const context = contexts[contexts.length - 1];
    if (t.kind === "punct") {
      if (t.text === "?") context.questions++;
      else if (t.text === ":" && context.questions > 0) {
        context.questions--;
        t.ternary = true;
      } else if (t.text === "(") {
        // The parameters of a function, arrow or method, or a for or catch head.
        const functionName = isWord(tokens[k - 2], "function") || isPunct(tokens[k - 2], "*");
        const head =
          (isWord(prev, "function", "catch", "for") && !isPunct(tokens[k - 2], ".", "?.")) ||
          (prev && prev.kind === "name" && functionName) ||
          isPunct(prev, "*") ||
          isPunct(tokens[close.get(k) + 1], "=>") ||
          Boolean(prev && prev.method);
        const scope = head ? newScope(scopeNow()) : scopeNow();
        // A function expression's own name is seen only inside it.
        if (head && prev.kind === "name" && functionName && !prev.binding) bind(scope, prev);
        contexts.push({ kind: "expression", questions: 0, scope, arrows: [], head, pattern: head && !isWord(prev, "for") });
      } else if (t.text === "[" || t.text === "${" || t.text === "{") {
        const kind = t.text === "{" ? braceKind(prev, context, pendingClass) : "expression";
        // A pattern goes on inside a pattern, except in a default value.
        const pattern = kind !== "block" && ((context.pattern && !context.inDefault) || context.declaring === "next");
        let scope = scopeNow();
        if (t.text === "{" && pendingBody) scope = pendingBody;
        else if (kind === "block" || kind === "class") scope = newScope(scope);
        if (t.text === "{") pendingBody = null;
        pendingClass = false;
        if (context.declaring === "next") context.declaring = "init";
        contexts.push({ kind, questions: 0, scope, arrows: [], pattern, bindTo: pattern ? context.bindTo || scopeNow() : null });
      } else if (t.text === ")" || t.text === "]" || t.text === "}") {
        const done = contexts.pop();
        if (done.head) bodyAfter(k + 1, done.scope);
      } else if (t.text === "," || t.text === ";") {
        context.arrows = [];
        context.inDefault = false;
        if (t.text === ";") context.declaring = null;
        else if (context.declaring) context.declaring = "next";
      } else if (t.text === "=" && context.pattern) context.inDefault = true;
      else if (t.text === "=" && context.declaring === "next") context.declaring = "init";
      continue;
    }
    if (t.kind !== "name") continue;
    if (isPunct(prev, ".", "?.", "#")) continue;
    if (context.kind === "object" || context.kind === "class") {
      // Class members follow one another after a "}" or ";" too.
      const atKey = (token) => isPunct(token, "{", ",") || (context.kind === "class" && isPunct(token, ";", "}"));
      let j = k - 1; // back over "static", "async", "get", "set" and "*"
      while (isWord(tokens[j], "get", "set", "async", "static") || isPunct(tokens[j], "*")) j--;
      const keyed = atKey(tokens[j]);
      if (keyed && isPunct(after, ":")) continue;
      if (keyed && context.kind === "class" && isPunct(after, "=", ";")) continue;
      if (keyed && isPunct(after, "(")) {
        t.method = true;
        continue;
      }
    }
    if (t.text === "class") pendingClass = true;
    if (isWord(t, "const", "let", "var")) {
      context.declaring = "next";
      context.bindTo = scopeNow();
      continue;
    }
    if (isWord(t, "of", "in") && context.declaring) context.declaring = null;
    if ((t.text === "function" || t.text === "class") && after && after.kind === "name" && statementStart(tokens, k)) {
      bind(scopeNow(), after);
    } else if (t.text === "function" && isPunct(after, "*") && statementStart(tokens, k)) {
      bind(scopeNow(), tokens[k + 2]);
    }
    if (KEYWORDS.has(t.text) || t.binding) continue;
    if (isPunct(after, "=>")) {
      const scope = newScope(scopeNow());
      bind(scope, t);
      bodyAfter(k + 1, scope);
      continue;
    }
    if (context.declaring === "next") {
      bind(context.bindTo, t);
      context.declaring = "init";
      continue;
    }
    if (context.pattern && !context.inDefault && !isPunct(after, ":")) {
      bind(context.bindTo || context.scope, t);
      continue;
    }
    t.scope = scopeNow();
    named.push(t);
  }
  const uses = new Map(); // name -> first line
  for (const t of named) {
    if (t.binding) continue;
    let scope = t.scope;
    while (scope && scope !== topScope && !scope.names.has(t.text)) scope = scope.parent;
    if (scope === topScope && !uses.has(t.text)) uses.set(t.text, t.line);
  }
  return { declared: topScope.names, uses, takes: readLists(source) };
}

// The lists at the top of the script: from the first lines, comments and the
// "use strict" directive, up to the first other line.
function readLists(source) {
  const takes = new Map(); // script -> { names, line }
  let current = null;
  const lines = source.split("\n");
  for (let n = 0; n < lines.length; n++) {
    const text = lines[n].trim();
    if (text === '"use strict";' || text === "") {
      current = null;
      continue;
    }
    if (!text.startsWith("//")) break;
    const head = /^\/\/ Takes from ([\w.-]+): (.*)$/.exec(text);
    const more = /^\/\/\s+([\w$]+(?:\s*,\s*[\w$]+)*,?)\s*$/.exec(text);
    if (head) {
      if (takes.has(head[1])) throw new ScanError(`line ${n + 1}: a second list of names from ${head[1]}`);
      current = { names: [], line: n + 1 };
      takes.set(head[1], current);
      current.names.push(...splitNames(head[2]));
    } else if (current && more) {
      current.names.push(...splitNames(more[1]));
    } else {
      current = null;
    }
  }
  return takes;
}

const splitNames = (text) => text.split(",").map((s) => s.trim()).filter((s) => s !== "");

// What is wrong with the stated interfaces of the scripts [{ file, source }],
// as one text per fault; none when the lists hold exactly what each uses.
function checkScripts(scripts) {
  const read = scripts.map(({ file, source }) => {
    try {
      return { file, ...readScript(source) };
    } catch (e) {
      if (e instanceof ScanError) throw new ScanError(`${file}: ${e.message}`);
      throw e;
    }
  });
  const owner = new Map(); // name -> the file that declares it
  const problems = [];
  for (const s of read) {
    for (const [name, line] of s.declared) {
      if (owner.has(name)) problems.push(`${s.file}:${line}: declares ${name}, which ${owner.get(name)} declares too`);
      else owner.set(name, s.file);
    }
  }
  for (const s of read) {
    for (const [name, line] of s.uses) {
      const from = owner.get(name);
      if (from == null || from === s.file || s.declared.has(name)) continue;
      const list = s.takes.get(from);
      if (!list || !list.names.includes(name)) problems.push(`${s.file}:${line}: uses ${from}'s ${name}, which its list does not take`);
    }
    for (const [from, list] of s.takes) {
      const source = read.find((r) => r.file === from);
      const seen = new Set();
      for (const name of list.names) {
        const where = `${s.file}:${list.line}`;
        if (seen.has(name)) problems.push(`${where}: takes ${name} from ${from} twice`);
        seen.add(name);
        if (!source) problems.push(`${where}: takes ${name} from ${from}, which is not one of the scripts`);
        else if (from === s.file) problems.push(`${where}: takes ${name} from itself`);
        else if (!source.declared.has(name)) problems.push(`${where}: takes ${name} from ${from}, which does not declare it`);
        else if (!s.uses.has(name)) problems.push(`${where}: takes ${name} from ${from} but does not use it`);
      }
    }
  }
  return problems;
}

module.exports = { tokenize, readScript, checkScripts, ScanError };
