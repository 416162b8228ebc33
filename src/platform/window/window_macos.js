// Velmora's app window on macOS: Cocoa and WebKit through the JavaScript-for-Automation bridge.
//
// Run as: /usr/bin/osascript -l JavaScript -e <this text> <page origin> <icon path, may be "">
// with the page address as one line on standard input: it carries the page token, and a
// command line is readable by every local user. osascript hands the two arguments to run().
// Closing the window ends the process.
function run(argv) {
  ObjC.import('Cocoa');
  ObjC.import('WebKit');
  ObjC.import('stdlib');

  var origin = argv.length > 0 ? argv[0] : '';
  var iconPath = argv.length > 1 ? argv[1] : '';
  var input = $.NSFileHandle.fileHandleWithStandardInput.readDataToEndOfFile;
  var text = $.NSString.alloc.initWithDataEncoding(input, $.NSUTF8StringEncoding);
  var address = text.isNil() ? '' : ObjC.unwrap(text).split('\n')[0].trim();
  if (origin === '' || address.indexOf(origin + '/') !== 0) {
    // Never the line itself: it may hold the token, and this text goes to the log.
    console.log('velmora window: no address of ' + origin + ' on standard input');
    $.exit(1);
  }

  var app = $.NSApplication.sharedApplication;
  // A regular application: a Dock icon and a menu bar, which a script process lacks by default.
  // Enum names are not always visible through the bridge, so their values are written out.
  app.setActivationPolicy(0); // NSApplicationActivationPolicyRegular
  if (iconPath !== '') {
    var icon = $.NSImage.alloc.initWithContentsOfFile(iconPath);
    if (icon && !icon.isNil()) {
      app.applicationIconImage = icon;
    }
  }

  // Without an Edit menu the standard editing shortcuts do nothing inside a web view.
  var mainMenu = $.NSMenu.alloc.initWithTitle('');
  function addMenu(title, items) {
    var menu = $.NSMenu.alloc.initWithTitle(title);
    items.forEach(function (item) {
      menu.addItemWithTitleActionKeyEquivalent(item[0], item[1], item[2]);
    });
    var holder = $.NSMenuItem.alloc.initWithTitleActionKeyEquivalent(title, null, '');
    holder.submenu = menu;
    mainMenu.addItem(holder);
  }
  addMenu('Velmora', [['Quit Velmora', 'terminate:', 'q']]);
  addMenu('Edit', [
    ['Undo', 'undo:', 'z'],
    ['Cut', 'cut:', 'x'],
    ['Copy', 'copy:', 'c'],
    ['Paste', 'paste:', 'v'],
    ['Select All', 'selectAll:', 'a'],
  ]);
  addMenu('Window', [
    ['Minimize', 'performMiniaturize:', 'm'],
    ['Close', 'performClose:', 'w'],
  ]);
  app.mainMenu = mainMenu;

  // What the menu bar and the Dock leave free on the main screen.
  var free = $.NSScreen.mainScreen.visibleFrame.size;
  var width = Math.min(1080, free.width);
  var height = Math.min(860, free.height - 32);
  var styleMask = 15; // titled | closable | miniaturizable | resizable
  var win = $.NSWindow.alloc.initWithContentRectStyleMaskBackingDefer(
    $.NSMakeRect(0, 0, width, height), styleMask, 2 /* NSBackingStoreBuffered */, false);
  win.title = 'Velmora';
  // Narrower than 1000 points the page switches to its phone layout.
  win.contentMinSize = $.NSMakeSize(Math.min(1000, free.width), Math.min(680, free.height - 32));
  win.releasedWhenClosed = false;
  win.center;

  var web = $.WKWebView.alloc.initWithFrameConfiguration(
    win.contentView.bounds, $.WKWebViewConfiguration.alloc.init);
  web.autoresizingMask = 2 | 16; // NSViewWidthSizable | NSViewHeightSizable
  win.contentView.addSubview(web);
  web.loadRequest($.NSURLRequest.requestWithURL($.NSURL.URLWithString(address)));

  // No protocol list: the window asks its delegate by selector, and a protocol the bridge
  // cannot find would make the registration throw.
  ObjC.registerSubclass({
    name: 'VelmoraWindowDelegate',
    superclass: 'NSObject',
    methods: {
      'windowWillClose:': {
        types: ['void', ['id']],
        implementation: function (notification) {
          $.NSApplication.sharedApplication.terminate(null);
        },
      },
    },
  });
  // The window holds its delegate weakly; this variable keeps it alive while the loop runs.
  var delegate = $.VelmoraWindowDelegate.alloc.init;
  win.delegate = delegate;

  win.makeKeyAndOrderFront(null);
  app.activateIgnoringOtherApps(true);
  app.run;
}
