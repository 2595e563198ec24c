// Entry of the page script: mounts the interface into the element `root`.

import { createRoot } from 'react-dom/client';
import { App } from './App';
import './styles.css';

const root = document.getElementById('root');
if (root !== null) createRoot(root).render(<App />);
