// The independent oracle of the JavaScript/TypeScript accuracy report: the
// TypeScript compiler's own parser, module resolution and checker over the
// files of one package, printed as one JSON document of facts:
//   definitions: [file, name, line]  functions, methods, classes, interfaces,
//                enums and module-level variables
//   imports:     [file, specifier, line, target file]  specifiers the
//                compiler resolves to a file of the package
//   calls:       [file, line, target file, target name]  calls and `new`
//                whose callee the checker resolves to a function, method or
//                class declared in the package
// Files are relative to the package folder; lines count from 1.
//   node checker_facts.js TYPESCRIPT_MODULE_DIR PACKAGE_DIR FILE_LIST_JSON
"use strict";
const path = require("path");
const fs = require("fs");
const ts = require(process.argv[2]);
const root = path.resolve(process.argv[3]);
const files = JSON.parse(fs.readFileSync(process.argv[4], "utf8")).map((f) => path.join(root, f));

const options = {
  allowJs: true,
  checkJs: false,
  noEmit: true,
  target: ts.ScriptTarget.ES2022,
  module: ts.ModuleKind.NodeNext,
  moduleResolution: ts.ModuleResolutionKind.NodeNext,
  jsx: ts.JsxEmit.Preserve,
  skipLibCheck: true,
  types: [],
};
const host = ts.createCompilerHost(options);
const program = ts.createProgram(files, options, host);
const checker = program.getTypeChecker();
const inPackage = new Set(files);
const rel = (f) => path.relative(root, f);
const lineOf = (sf, node) => sf.getLineAndCharacterOfPosition(node.getStart(sf)).line + 1;

const definitions = [];
const imports = [];
const calls = [];

function isFunctionValue(e) {
  while (e && ts.isParenthesizedExpression(e)) e = e.expression;
  return e && (ts.isArrowFunction(e) || ts.isFunctionExpression(e));
}

function resolveSpecifier(spec, sf) {
  const mode = ts.getModeForUsageLocation ? undefined : undefined;
  const r = ts.resolveModuleName(spec, sf.fileName, options, host, undefined, undefined, mode);
  const f = r.resolvedModule && r.resolvedModule.resolvedFileName;
  return f && inPackage.has(path.resolve(f)) ? rel(path.resolve(f)) : null;
}

// The declaration a call reaches, when it is a function, method or class of the package.
function callTarget(call) {
  let callee = call.expression;
  while (ts.isParenthesizedExpression(callee) || ts.isNonNullExpression(callee)) callee = callee.expression;
  let at = callee;
  if (ts.isPropertyAccessExpression(callee)) at = callee.name;
  else if (ts.isElementAccessExpression(callee)) return null;
  let symbol = checker.getSymbolAtLocation(at);
  if (!symbol) return null;
  if (symbol.flags & ts.SymbolFlags.Alias) symbol = checker.getAliasedSymbol(symbol);
  for (const d of symbol.declarations || []) {
    const sf = d.getSourceFile();
    if (!inPackage.has(path.resolve(sf.fileName))) continue;
    let name = null;
    if (ts.isFunctionDeclaration(d) || ts.isMethodDeclaration(d) || ts.isClassDeclaration(d)) {
      name = d.name && d.name.getText(sf);
    } else if (ts.isVariableDeclaration(d) && ts.isIdentifier(d.name) && isFunctionValue(d.initializer)) {
      name = d.name.text;
    }
    if (name) return [rel(path.resolve(sf.fileName)), name];
  }
  return null;
}

for (const sf of program.getSourceFiles()) {
  const file = path.resolve(sf.fileName);
  if (!inPackage.has(file)) continue;
  const f = rel(file);
  const visit = (node, moduleLevel) => {
    if ((ts.isFunctionDeclaration(node) || ts.isClassDeclaration(node) || ts.isInterfaceDeclaration(node) ||
         ts.isEnumDeclaration(node)) && node.name) {
      definitions.push([f, node.name.getText(sf), lineOf(sf, node)]);
    } else if (ts.isMethodDeclaration(node) && ts.isClassLike(node.parent) && node.name &&
               (ts.isIdentifier(node.name) || ts.isPrivateIdentifier(node.name))) {
      definitions.push([f, node.name.getText(sf), lineOf(sf, node)]);
    } else if (moduleLevel && ts.isVariableStatement(node)) {
      for (const d of node.declarationList.declarations) {
        if (ts.isIdentifier(d.name)) definitions.push([f, d.name.text, lineOf(sf, d)]);
      }
    }
    let spec = null;
    if ((ts.isImportDeclaration(node) || ts.isExportDeclaration(node)) && node.moduleSpecifier &&
        ts.isStringLiteral(node.moduleSpecifier)) {
      spec = node.moduleSpecifier.text;
    } else if (ts.isCallExpression(node) && node.arguments.length === 1 && ts.isStringLiteralLike(node.arguments[0]) &&
               ((ts.isIdentifier(node.expression) && node.expression.text === "require") ||
                node.expression.kind === ts.SyntaxKind.ImportKeyword)) {
      spec = node.arguments[0].text;
    }
    if (spec !== null) {
      const target = resolveSpecifier(spec, sf);
      if (target) imports.push([f, spec, lineOf(sf, node), target]);
    }
    if (ts.isCallExpression(node) || ts.isNewExpression(node)) {
      const target = node.expression.kind === ts.SyntaxKind.ImportKeyword ? null : callTarget(node);
      if (target) calls.push([f, lineOf(sf, node), target[0], target[1]]);
    }
    const inner = moduleLevel && (ts.isSourceFile(node) || ts.isModuleBlock(node) || ts.isModuleDeclaration(node));
    ts.forEachChild(node, (child) => visit(child, inner));
  };
  visit(sf, true);
}
process.stdout.write(JSON.stringify({ definitions, imports, calls }));
