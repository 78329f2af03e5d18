// The phone preview page: the contents panel opens and closes with the top bar's button
// (the text's left margin follows), starts closed on windows narrower than 1300 pixels,
// and marks the link of the heading that has just reached the top bar as "current".
jQuery(function ($) {
  var PANEL = 240;
  var $side = $('#side');
  var $main = $('#main');
  var hasToc = $.trim($side.html()) !== '';
  var open = false;

  function setOpen(on) {
    open = on;
    $side.css('width', on ? PANEL + 'px' : '0').toggleClass('open', on);
    $main.css('margin-left', on ? PANEL + 'px' : '0');
  }
  setOpen(hasToc && window.innerWidth >= 1300);
  $('#toggle').on('click', function () {
    setOpen(!open);
  });

  var $links = $side.find('a[href^="#"]');
  var $headings = $('.markdown-body').find('h1,h2,h3,h4,h5,h6');
  function mark() {
    $headings.each(function () {
      var top = this.getBoundingClientRect().top;
      if (top >= 0 && top <= 46) {
        var href = '#' + this.id;
        $links.each(function () {
          $(this).toggleClass('current', $(this).attr('href') === href);
        });
        return false;
      }
    });
  }
  $(window).on('scroll', mark);
  // A link in the panel closes it again on a narrow window, so the text is in view.
  $links.on('click', function () {
    if (window.innerWidth < 1300) setOpen(false);
  });
});
