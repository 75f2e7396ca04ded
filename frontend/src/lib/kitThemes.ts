// The component kit's two themes carry the styles of every kit component (about 100 kB of the
// page's script). Home uses none of the kit, so they load beside the first page instead of in
// it; views that use the kit wait for them (see App.vue), so none shows in the wrong palette.
export { darkTheme, lightTheme } from 'naive-ui';
