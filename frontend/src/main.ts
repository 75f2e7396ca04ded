import { createApp } from 'vue';
import '@fontsource-variable/geist';
import '@fontsource-variable/geist-mono';
import './style.css';
import App from './App.vue';

createApp(App).mount('#app');
